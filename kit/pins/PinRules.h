// How a host reads a module's pin descriptions: the rules every host and format of this
// project shares (the test host, qvhost, the validator, the LV2 adapter).
//
// - The host's scale: a pin's sample value v is the figure 10 v on the host's scale, in which
//   default texts and range texts speak ("14" arrives as 1.4).
// - A range text is a comma-separated list of numbers; its first two, in either order, are the
//   range (the module's "6160,1,6160,1" is 1 to 6160). A list with an item that is not a number,
//   with fewer than two numbers, or whose two bounds are equal is no range.
// - A sample input without a range is offered on the host's scale from 0 to 10 (a level such as
//   "Mix", default 10, has unity at the top and writes nothing at 0 or below); any range is
//   widened to hold the pin's default. A sample input starts at its default when that is a
//   number, else at 0.
// - A choice list is "label=value,...": the value follows the last '='; the host writes the
//   value, never the position in the list.
// - The default of a choice pin is its default text when that is a number (written as it is,
//   in the list or not: the module decides what an unlisted value means), else the first
//   choice's value, else 0.
// - The audio input is the first sample input (DIR_IN, DT_FSAMPLE) whose extra text gives no
//   range and whose default is absent or 0 (a level such as "Mix", default 10, is a control);
//   the audio output is the first sample output.
// - A flag is on for any value above 0 and off for 0 or less (as LV2's lv2:toggled reads a
//   value): the default text "0.5" and "2" are on, "-1" is off; a flag without a numeric
//   default is off. The byte written is 1 or 0.
// - A 32-bit word's default is its number truncated toward zero and held to 0 to 4294967295
//   ("-1" is 0, "1e20" is 4294967295); without a numeric default it is 0.
//
// Pure functions of their arguments: no allocation, no locale, any thread.
#ifndef QV_PINS_PIN_RULES_H
#define QV_PINS_PIN_RULES_H

#include <stddef.h>
#include <stdint.h>

#include "QVTypes.h"

namespace qvpins {

/// The sample value a figure on the host's scale stands for (figure / 10 in double).
double SampleOfFigure(double figure);
/// The float that the host writes into a pin buffer for `figure`.
float PinSampleOfFigure(double figure);
/// The float a host that holds its figures as floats (as LV2 control ports do) writes for
/// `figure`: the figure is the shortest decimal that reads back as that float (0.3f is the
/// figure 0.3, as if typed), so that such a host and one reading texts write the same bits.
/// Non-finite figures pass through (NaN stays NaN).
float PinSampleOfFloatFigure(float figure);
/// The host's figure for a pin's sample value (10 v).
double FigureOfSample(double sample);

/// Parses a whole text as one finite number ("14", ".6", " 3 "); spaces may follow it.
/// False for null, an empty text, trailing text, NaN, infinity or magnitudes past 1e300.
bool ParseNumber(const char* text, double* number);
/// As ParseNumber, for `length` characters of `text` (which need not end there).
bool ParseNumber(const char* text, size_t length, double* number);

/// Parses a comma-separated list of numbers (each read as ParseNumber reads a text; an empty text
/// is one empty item) into at most `capacity` numbers (none written when `numbers` is null).
/// Returns how many numbers the list holds, or -1 when an item is not a number or the text is
/// null.
int ParseNumbers(const char* text, double* numbers, int capacity);

/// The range a DT_FSAMPLE pin's extra text gives: its first two numbers, low then high.
/// False when the text is null, has an item that is not a number, has fewer than two numbers,
/// or the two are equal.
bool ReadRange(const char* extra_text, double* low, double* high);

/// The host's scale of a sample input that declares no range.
constexpr double kUnrangedLow = 0.0;
constexpr double kUnrangedHigh = 10.0;

/// The figure a DT_FSAMPLE input starts at: its default text when that is a number, else 0.
double DefaultFigure(const char* default_text);
/// The range a host offers for a sample input, on its scale: the declared range (ReadRange),
/// else kUnrangedLow to kUnrangedHigh; widened to hold DefaultFigure. True when declared.
bool OfferedRange(const char* extra_text, const char* default_text, double* low, double* high);

/// One item of a choice list. `label` points into the list and is `label_length` long.
struct Choice {
    const char* label = nullptr;
    size_t label_length = 0;
    int32_t value = 0;
};

/// Parses a choice list "label=value,..." into at most `capacity` items (none written when
/// `choices` is null). Returns the number of items, or -1 for a malformed list (an item
/// without '=', an empty label, a value that is not a whole 32-bit number). Null reads as
/// malformed.
int ParseChoices(const char* extra_text, Choice* choices, int capacity);

/// The value a choice pin starts with (see the file comment). `extra_text` may be null.
int32_t ChoiceDefault(const char* default_text, const char* extra_text);

/// The listed choice value a host value stands for: the listed value nearest to it (the lower
/// one on a tie); `fallback` for NaN or an unreadable or empty list. Infinities go to the ends.
int32_t NearestChoice(const char* extra_text, double host_value, int32_t fallback);

/// The byte a host writes into a flag pin for `value` (1 above 0, else 0); `fallback` for NaN.
uint8_t FlagOfValue(double value, uint8_t fallback);
/// The word a host writes into a DT_WORD32 pin for `value`: truncated toward zero, held to 0 to
/// 4294967295; `fallback` for NaN.
uint32_t Word32OfValue(double value, uint32_t fallback);
/// The value a flag pin starts with, from its default text (null or not a number: 0).
uint8_t FlagDefault(const char* default_text);
/// The value a DT_WORD32 pin starts with, from its default text (null or not a number: 0).
uint32_t Word32Default(const char* default_text);
/// The value a setting pin's variable starts with, by its data type: ChoiceDefault (its 32 bits
/// as they are), FlagDefault or Word32Default; 0 for any other type.
uint32_t SettingDefault(int32_t datatype, const char* default_text, const char* extra_text);

/// True for a pin that may carry the audio input (see the file comment); the first such pin
/// does.
bool IsAudioInputCandidate(const QVPinProperties& pin);

/// Index of the audio input among `count` pin descriptions, or -1.
int32_t AudioInputIndex(const QVPinProperties* pins, int32_t count);
/// Index of the audio output (the first DIR_OUT DT_FSAMPLE pin) among `count`, or -1.
int32_t AudioOutputIndex(const QVPinProperties* pins, int32_t count);

}  // namespace qvpins

#endif  // QV_PINS_PIN_RULES_H
