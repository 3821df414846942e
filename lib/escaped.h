// Text from the environment, shown in a message on standard error with its
// control characters escaped, so that a value cannot move the terminal's
// cursor, change its colours or set its title. Internal to the library.
#ifndef VELKTHREAD_ESCAPED_H
#define VELKTHREAD_ESCAPED_H

#include <cstddef>
#include <cstdio>

namespace escaped {

// Writes `text` to `stream`: printable ASCII and well-formed UTF-8 as they
// are, but each C0 control and DEL as \n, \t, \r or \xHH, each C1 control
// (U+0080 to U+009F, written in UTF-8) as \u00HH, and each byte that is not
// part of well-formed UTF-8 as \xHH.
void put(std::FILE *stream, const char *text);

// `text` as put() writes it, into `buffer` of `size` bytes: cut short where
// it does not fit, and always ended by a NUL.
void into(char *buffer, std::size_t size, const char *text);

}  // namespace escaped

#endif  // VELKTHREAD_ESCAPED_H
