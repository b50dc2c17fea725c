// The answer to a string read of "GigE.FeatureInfo.NAME": what the camera's
// description says of one feature, as fields KEY=VALUE joined by ';'
//   type=integer|float|enumeration|boolean|string|command|other
//   min=N;max=N   both or neither, min <= max, finite
//   inc=N         the step from min (integers; floats only when given)
//   unit=TEXT
//   choices=VALUE:NAME,VALUE:NAME...   the entries on offer now
//   more=1        entries left out: the list is not all there is
// Texts are cut to kMaxInfoText bytes and percent-encoded (%XX for every
// byte but letters, digits and "-._~/()"), so no description can add
// fields or entries; the whole, with its NUL, fits kMaxInfoBytes.
#ifndef ACQUIRE_GIGE_FEATURE_INFO_HPP
#define ACQUIRE_GIGE_FEATURE_INFO_HPP

#include <cstddef>
#include <string>

namespace acquire::gige {

constexpr const char* kFeatureInfoPrefix = "GigE.FeatureInfo.";
constexpr size_t kMaxInfoBytes = 4096;
constexpr size_t kMaxInfoText = 64;
constexpr int kMaxInfoChoices = 64;

class FeatureInfoText {
public:
    explicit FeatureInfoText(const char* type);
    void integerRange(long long minimum, long long maximum, long long increment);
    // Non-finite or crossed bounds give no range; an increment that is not
    // a positive finite number, none.
    void floatRange(double minimum, double maximum, double increment);
    void unit(const char* text);
    // False once the list is full (then "more=1" is added).
    bool choice(long long value, const char* name);
    std::string text() const;

private:
    std::string _fields;
    std::string _choices;
    int _count = 0;
    bool _more = false;
};

}  // namespace acquire::gige

#endif
