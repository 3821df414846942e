// lock_handoff and deadlock: whole transcripts.
#include "transcript.h"

namespace {

const Transcript cases[] = {
    {"lock_handoff", {demo_path("lock_handoff")}, golden("lock_handoff.out"), "", 0},
    {"deadlock", {demo_path("deadlock")}, golden("deadlock.out"), "", 0},
    {"arguments_ignored", {demo_path("deadlock"), "1", "2"}, golden("deadlock.out"), "", 0},
};

TRANSCRIPT_SUITE(LockDemos, cases);

}  // namespace
