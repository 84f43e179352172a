// Parsing the texts of a pin description: a setting's default ("14", ".6"), a choice list
// ("label=value,..."), a range of numbers ("0,100"). Pure functions, callable from any thread.
#ifndef QV_HOST_PINTEXT_H
#define QV_HOST_PINTEXT_H

#include <stdint.h>

#include <string>
#include <vector>

namespace testhost {

/// One item of a DT_CHOICE pin's choice list ("label=value").
struct Choice {
    std::string label;
    int32_t value = 0;
};

/// Parses a choice list "label=value,label=value". False on a malformed list.
bool ParseChoices(const std::string& text, std::vector<Choice>* choices);
/// Parses a comma-separated list of numbers. False on a malformed list.
bool ParseNumbers(const std::string& text, std::vector<double>* numbers);

/// Parses a whole text as one number (as the pins' default texts are written: "14", ".6").
bool ParseNumber(const std::string& text, double* number);

/// A text the module handed over, copied; null reads as empty.
std::string TextOrEmpty(const char* text);

}  // namespace testhost

#endif  // QV_HOST_PINTEXT_H
