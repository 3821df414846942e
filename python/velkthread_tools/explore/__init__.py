"""velkthread-view explore: a program run under many schedules, and what
depends on the schedule.

The library runs the ready contexts first-in first-out unless
VELKTHREAD_SCHEDULE chooses otherwise (lib/schedule.h). The explorer runs
a program first in that order, then under every schedule within a bound of
deviations from it (schedules.py), or under random ones; each run on a
core of its own (workers.py), its outcome read from its output and its
event log (outcome.py); and says which outcomes it found, how often, and
the shortest schedule that gives each (report.py). command.py is the
subcommand.
"""
