// How an output differs from the expected one, for a person to read.
#ifndef VELKTHREAD_TESTS_DIFFERENCE_H
#define VELKTHREAD_TESTS_DIFFERENCE_H

#include <string>

// Empty when the texts are equal. Otherwise a unified diff whose two sides
// are labelled: "-" lines are expected and were not printed, "+" lines were
// printed and not expected, each hunk with three lines of context. Long
// differences are cut short: outputs of many thousand lines, whose whole
// difference would bury the lines that matter.
std::string text_difference(const std::string &expected, const std::string &actual);

#endif  // VELKTHREAD_TESTS_DIFFERENCE_H
