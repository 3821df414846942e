// cond_order, cond_wake, ping_pong and line_printer: whole transcripts.
#include "transcript.h"

namespace {

const Transcript cases[] = {
    {"cond_order", {demo_path("cond_order")}, golden("cond_order.out"), "", 0},
    {"cond_wake", {demo_path("cond_wake")}, golden("cond_wake.out"), "", 0},
    {"ping_pong", {demo_path("ping_pong")}, golden("ping_pong.out"), "", 0},
    {"line_printer", {demo_path("line_printer")}, golden("line_printer.out"), "", 0},
    {"arguments_ignored", {demo_path("cond_order"), "x"}, golden("cond_order.out"), "", 0},
};

TRANSCRIPT_SUITE(CondDemos, cases);

}  // namespace
