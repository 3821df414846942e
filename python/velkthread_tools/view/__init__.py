"""velkthread-view: a run of a velkthread program, shown from its event log
(cli.py reads the command line; each subcommand is a module of its own)."""
