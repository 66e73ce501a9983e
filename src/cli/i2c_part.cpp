#include "cli/i2c_part.h"

namespace {

nlohmann::ordered_json TextOrNullOf(const std::string& text) {
    return text.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(text);
}

// The name of the split way of register reads (I2cRegisterReadsName), which the hint is about.
constexpr const char* kSplitReads = "split";

}  // namespace

I2cPart I2cPart::Driver(const std::string& version) {
    I2cPart part;
    part.driverVersion = version;
    return part;
}

void I2cPart::AddReportFields(nlohmann::ordered_json& device) const {
    device[kAccessKey] = TextOrNullOf(access);
    device[kRegisterReadsKey] = TextOrNullOf(registerReads);
    device[kDriverVersionKey] = TextOrNullOf(driverVersion);
}

void I2cPart::AddPlaceFields(nlohmann::ordered_json& device) const {
    if (!node.empty()) device[kNodeKey] = node;
}

void I2cPart::AddTraceFields(nlohmann::ordered_json& device) const {
    AddPlaceFields(device);
    if (!access.empty()) device[kAccessKey] = access;
    if (!driverVersion.empty()) device[kDriverVersionKey] = driverVersion;
}

void I2cPart::AddCheckFields(nlohmann::ordered_json& check) const {
    if (!registerReads.empty()) check[kRegisterReadsKey] = registerReads;
}

void I2cPart::AddErrorFields(nlohmann::ordered_json& error) const {
    if (!driverVersion.empty()) error[kDriverVersionKey] = driverVersion;
}

std::string I2cPart::HowReached() const {
    return (access.empty() ? std::string() : ", " + access) +
           (registerReads.empty() ? std::string() : ", register reads " + registerReads);
}

// A split register read reads what the STOP between its halves left selected: a controller that forgets its
// pointer there looks exactly like a silent one, so a device that did not answer over split reads says so,
// whether it was looked for among others or chosen alone.
std::string I2cPart::NoAnswerHint() const {
    return registerReads == kSplitReads
               ? "; its register reads were split (the register byte and the read in two transactions with a "
                 "STOP between them), so this is either a controller that forgets its register pointer at a "
                 "STOP or one that is silent: try --i2c-reads combined"
               : std::string();
}
