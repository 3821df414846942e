"""velkthread-view explore: a program run under many schedules, to find
the ones that make it fail.

The library runs the ready contexts first-in first-out unless
VELKTHREAD_SCHEDULE chooses otherwise (lib/schedule.h). The explorer runs a
program first in that order, twice, then under the schedules its
strategies choose (strategy.py: the depth-first search, PCT, random runs,
replays), side by side within a budget (search.py, exploration.py); each
run on a core of its own (workers.py), a schedule in and an outcome out
(outcome.py). It keeps each outcome once (failures.py, findings.py),
shrinks the schedules of the failing ones (shrink.py), runs every schedule
it reports twice more (repeatable.py), and says what it ran and what
failed (report.py, json_report.py). command.py is the subcommand.
"""
