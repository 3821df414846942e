// Who watches the trace pieces (trace_watchers.h).
#include "trace_watchers.h"

#include "events/event_log.h"
#include "run_record.h"

namespace trace_watchers {

bool on = false;

void look() {
    on = event_log::on || run_record::on;
}

// Each tests its own flag again: a process the program forks keeps neither.
void offer(const char *piece) {
    if (event_log::on) {
        event_log::record_piece(piece);
    }
    if (run_record::on) {
        run_record::record_piece(piece);
    }
}

}  // namespace trace_watchers
