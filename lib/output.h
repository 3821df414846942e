// What the library does when its output cannot be written. Internal to the
// library.
#ifndef VELKTHREAD_OUTPUT_H
#define VELKTHREAD_OUTPUT_H

namespace velkthread {

// Ends the process, as a failed allocation does: "velkthread: standard
// output: " and the cause (strerror of error) on standard error, status 1.
// A trace that silently went nowhere would pass for a run that went well.
[[noreturn, gnu::cold]] void output_lost(int error);

}  // namespace velkthread

#endif  // VELKTHREAD_OUTPUT_H
