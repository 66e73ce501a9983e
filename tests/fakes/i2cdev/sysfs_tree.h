// A sysfs and /dev tree in a temporary folder, laid out as the kernel lays it out: PCI devices under
// sys/devices/pci0000:00/..., each adapter's folder (with its `name`) under its parent device, and
// sys/bus/i2c/devices/i2c-N a relative symbolic link to that folder. Removed with the object.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

class SysfsTree {
  public:
    SysfsTree();
    ~SysfsTree();
    SysfsTree(const SysfsTree&) = delete;
    SysfsTree& operator=(const SysfsTree&) = delete;

    const std::string& Root() const { return m_root; }
    // The folder of a PCI device below the root port `bridge` ("0000:00:01.0"; empty: on the root bus).
    std::filesystem::path AddPciDevice(const std::string& bridge, const std::string& address,
                                       std::uint16_t vendor, std::uint16_t device,
                                       std::uint16_t subsystemVendor, std::uint16_t subsystemDevice);
    // Adapter i2c-N named `name` under `parent`, and its entry in sys/bus/i2c/devices. The kernel ends the
    // sysfs name with a newline; NVIDIA's driver since 580.65.06 adds one of its own ("\n\n").
    void AddAdapter(const std::filesystem::path& parent, unsigned bus, const std::string& name,
                    const std::string& ending = "\n");
    // The nvidia module as loaded, with its version file.
    void AddNvidiaModule(const std::string& version);
    // An i2c client device entry ("5-0050") under adapter i2c-N, as the bus lists it beside the adapters.
    void AddClient(const std::filesystem::path& parent, unsigned bus, const std::string& client);
    // The i2c bus folder without any adapter.
    void AddEmptyI2cBus();
    std::string Node(unsigned bus) const { return m_root + "/dev/i2c-" + std::to_string(bus); }

  private:
    std::string m_root;
};
