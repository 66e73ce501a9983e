// Finding the lighting controller's bus among the i2c adapters of a Linux system, through sysfs.
//
// How the kernel lays it out: /sys/bus/i2c/devices/i2c-N is a symbolic link to the adapter's folder under
// its parent device, e.g. /sys/devices/pci0000:00/0000:00:01.0/0000:01:00.0/i2c-N, whose `name` file holds
// the adapter's name; the parent folder is the GPU, named by its full PCI address, with its `vendor`,
// `device`, `subsystem_vendor` and `subsystem_device` files. The node is /dev/i2c-N once i2c-dev is loaded.
//
// Contract
// - ParseNvidiaAdapterName is pure and takes any bytes: it accepts exactly "NVIDIA i2c adapter P at
//   BB:DD.F" (P decimal, BB and DD hex, F 0-7; bus at most 0xff, device at most 0x1f), nothing around it.
// - DiscoverI2cAdapters reads <sysRoot>/sys/bus/i2c/devices. Every adapter (i2c-N; client entries such as
//   0-0050 are not adapters) whose name parses and whose parent is the NVIDIA PCI device that name points
//   at is a candidate, whatever its port; every other adapter is skipped with the reason, and is never
//   opened. Each candidate is probed (ProbeI2cAdapter through `sys`: open, I2C_FUNCS, close; nothing goes
//   on the bus) and keeps the probe's result and what I2C_FUNCS answered. Node paths are
//   <devRoot>/dev/i2c-N. It also reads whether the nvidia module is loaded and its version
//   (<sysRoot>/sys/module/nvidia/version). When nothing usable was found, `problem` and `error` say why:
//   no i2c core, NVIDIA's driver loaded without adapters (its GPUs not initialised yet), only nouveau's
//   adapters, no NVIDIA adapter at all, or no node for any of them.
// - Adapter names are read up to the first newline: since 580.65.06 NVIDIA's driver ends its name with a
//   newline of its own, so the sysfs `name` file ends in two.
// - SelectI2cAdapter picks one node from a discovery (it opens nothing).
// Reads files only; blocks only on sysfs reads and the probes' open/ioctl. Thread rules: none (no state).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "link/linux/i2cdev_bus.h"
#include "link/linux/i2cdev_sys.h"

// The controller sits on this port of the GPU.
constexpr unsigned I2C_CONTROLLER_PORT = 1;
constexpr std::uint16_t PCI_VENDOR_NVIDIA = 0x10de;

struct NvidiaAdapterName {
    unsigned port = 0;
    unsigned bus = 0;  // PCI bus, device and function the name gives (it carries no PCI domain)
    unsigned device = 0;
    unsigned function = 0;
};

std::optional<NvidiaAdapterName> ParseNvidiaAdapterName(std::string_view name);

struct PciIds {
    std::uint16_t vendor = 0;
    std::uint16_t device = 0;
    std::uint16_t subsystemVendor = 0;
    std::uint16_t subsystemDevice = 0;
};

struct I2cCandidate {
    std::string devPath;     // <devRoot>/dev/i2c-N
    unsigned busNumber = 0;  // N
    unsigned port = 0;
    std::string name;                 // the adapter's name as sysfs gives it
    std::string pciAddress;           // the GPU's full PCI address, e.g. "0000:01:00.0" (lower case)
    PciIds ids;                       // the GPU's
    I2cError access;                  // the probe's result: kind None when the node can be used
    bool opened = false;              // whether the probe opened it for reading and writing
    unsigned long functionality = 0;  // what I2C_FUNCS answered (0 when the node could not be asked)
};

struct SkippedAdapter {
    std::string devPath;
    unsigned busNumber = 0;
    std::string name;    // empty when it could not be read
    std::string reason;  // why it is not a candidate
};

enum class DiscoveryProblem {
    None,               // at least one candidate has a node
    NoI2cBus,           // sysfs has no i2c bus folder: the kernel's I2C core is not loaded
    GpuNotInitialised,  // the nvidia module is loaded but has made no adapters: no GPU initialised yet
    NouveauOnly,        // no adapter of NVIDIA's driver, and nouveau's adapters are there
    NoNvidiaAdapter,    // no adapter of NVIDIA's driver, nor of nouveau (no NVIDIA GPU)
    ModuleNotLoaded,    // NVIDIA adapters, but not one /dev/i2c-N node: i2c-dev is not loaded
};

// The nvidia kernel module as sysfs shows it.
struct NvidiaModule {
    bool loaded = false;  // <sysRoot>/sys/module/nvidia exists
    std::string version;  // its `version` file's first line; empty when it cannot be read
};

NvidiaModule ReadNvidiaModule(const std::string& sysRoot);
// "NVIDIA driver 595.45.04", "NVIDIA driver (version unknown)" or "no nvidia module loaded": for messages.
std::string DescribeNvidiaModule(const NvidiaModule& module);

struct I2cDiscoveryOptions {
    std::string sysRoot = "/";  // where sys/ is found; moved for tests
    std::string devRoot = "/";  // where dev/ is found
};

struct I2cDiscovery {
    std::vector<I2cCandidate> candidates;  // by PCI address, then port
    std::vector<SkippedAdapter> skipped;   // by bus number
    DiscoveryProblem problem = DiscoveryProblem::None;
    I2cError error;       // kind and message for `problem` (kind None when there is none)
    std::string devRoot;  // as given: a bus path selection names <devRoot>/dev/i2c-N
    NvidiaModule nvidia;
};

I2cDiscovery DiscoverI2cAdapters(const I2cDiscoveryOptions& options = {}, I2cDevSys& sys = LibcI2cDevSys());

// The candidates grouped by GPU, in PCI order; what `list` shows.
struct NvidiaGpu {
    std::string pciAddress;
    PciIds ids;
    std::vector<I2cCandidate> adapters;  // by port

    // The adapter of the controller's port, or null when the GPU has none.
    const I2cCandidate* ControllerAdapter() const;
};

std::vector<NvidiaGpu> GroupByGpu(const I2cDiscovery& discovery);

// Which node to use. Empty: the controller's port of the first GPU in PCI order.
struct I2cSelector {
    std::string busPath;     // "/dev/i2c-N": that node (under devRoot), whatever its adapter; nothing probed
    std::string pciAddress;  // "0000:01:00.0": that GPU ...
    unsigned port = I2C_CONTROLLER_PORT;  // ... and this port of it
};

struct I2cSelection {
    std::string devPath;  // the node to open; empty on failure
    unsigned busNumber = 0;
    std::string name;  // the adapter's name, when sysfs has it
    I2cError error;    // kind None on success
};

// `text` is a bus path "/dev/i2c-N" or a PCI address "DDDD:BB:DD.F" (case does not matter). Answers false
// and a message for anything else.
bool ParseI2cSelector(const std::string& text, unsigned port, I2cSelector& selector, std::string& message);

I2cSelection SelectI2cAdapter(const I2cDiscovery& discovery, const I2cSelector& selector);
