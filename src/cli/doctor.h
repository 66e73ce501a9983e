// drevik doctor: the machine checked in order, each check ok, warn or fail, with what it found and the fix.
//
// Contract
// - CheckMachine(options) makes the platform's checks of the transports the options choose, without a
//   transfer on any bus: on Linux i2c-dev and its nodes, the nvidia module and its version, NVIDIA's
//   adapters with port 1's I2C_FUNCS, this user's access to each port 1 node and where it comes from,
//   and the device locks; then the USB controller's hidraw node. On Windows NVAPI in the system folder,
//   the GPUs it enumerates, then the HID device. The controller check between them (identification only)
//   is the verb's, through the transports (verb_doctor.cpp).
// - A check that fails names the report code it stands for; the verb exits with the first one's exit code
//   unless it found a controller it can update.
// - `notAsked` names transports whose buses must not be asked now: another program holds their lock.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "cli/device.h"
#include "cli/report_code.h"

struct CliOptions;

enum class CheckStatus { Ok, Warn, Fail };

// "ok", "warn", "fail"
const char* CheckStatusName(CheckStatus status);

struct DoctorCheck {
    std::string name;
    CheckStatus status = CheckStatus::Ok;
    std::string found;
    std::string fix;                      // what to do; empty when there is nothing to do
    ReportCode code = ReportCode::Usage;  // a failed check: the report's error code
    std::optional<I2cPart> i2c = {};      // an i2c adapter's or controller's check: how its reads go
};

DoctorCheck CheckOk(const std::string& name, const std::string& found);
DoctorCheck CheckWarn(const std::string& name, const std::string& found, const std::string& fix);
DoctorCheck CheckFail(const std::string& name, const std::string& found, const std::string& fix,
                      ReportCode code);

struct MachineChecks {
    std::vector<DoctorCheck> before;      // drivers, adapters, access, locks
    std::vector<DoctorCheck> after;       // the USB device
    std::vector<TransportKind> notAsked;  // transports whose buses are not asked now
    std::string driverVersion;            // Linux: the nvidia module's version, where known
};

MachineChecks CheckMachine(const CliOptions& options);
