// The i2c transport's own facts about a device (Linux, i2c-dev): the adapter's node, how the open bus
// reaches the adapter, how its register reads go, and the nvidia module's version. They travel with a
// device's record and with a problem of that transport as this part, and only the part shows and reports
// them: the generic record holds what every transport has. A record read back from a trace carries its
// part on any system, so that a Linux user's trace replays on Windows too.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

struct I2cPart {
    // The names the documents and the trace give the part's facts.
    static constexpr const char* kNodeKey = "node";
    static constexpr const char* kAccessKey = "access";
    static constexpr const char* kRegisterReadsKey = "register_reads";
    static constexpr const char* kDriverVersionKey = "driver_version";

    std::string node;           // "/dev/i2c-3"
    std::string access;         // once the bus is open: "i2c-rdwr", or "i2c-slave" where I2C_RDWR is refused
    std::string registerReads;  // once the bus is open: "combined" or "split"
    std::string driverVersion;  // the nvidia module's version, where sysfs tells it

    // A problem's part: only the driver it met.
    static I2cPart Driver(const std::string& version);

    // The report's bus object: access, register reads and driver version, each null where not known.
    void AddReportFields(nlohmann::ordered_json& device) const;
    // What it takes to find the device again (a history line): its node.
    void AddPlaceFields(nlohmann::ordered_json& device) const;
    // A trace header's device: its node, access and driver version where known.
    void AddTraceFields(nlohmann::ordered_json& device) const;
    // A check of doctor's on this device or adapter: how its register reads go, where known.
    void AddCheckFields(nlohmann::ordered_json& check) const;
    // An error the transport met here: the driver's version, where known.
    void AddErrorFields(nlohmann::ordered_json& error) const;

    // For people, after what answered: ", i2c-slave, register reads split"; empty when nothing is known.
    std::string HowReached() const;
    // Why a controller that did not answer may still be there: split register reads leave the register
    // pointer to a controller across a STOP. Empty where reads were combined.
    std::string NoAnswerHint() const;
};
