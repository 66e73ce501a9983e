/*
 * Writes a small tree of real folders, files and links below m_root, which the constructor makes
 * and the destructor deletes with all it holds. The folder AddPciDevice returns is the parent to
 * hand to AddAdapter, and AddClient takes that same parent and bus number. AddClient links into
 * the bus folder without making it, so AddAdapter or AddEmptyI2cBus has to run first.
 */
#include "fakes/i2cdev/sysfs_tree.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

namespace fs = std::filesystem;

namespace {

void WriteFile(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
}

// Four lower-case digits and a newline: 0x8 becomes "0x0008\n".
std::string HexId(std::uint16_t id) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%04x\n", id);
    return text;
}

fs::path Devices(const std::string& root) {
    return fs::path(root) / "sys" / "bus" / "i2c" / "devices";
}

}  // namespace

SysfsTree::SysfsTree() {
    std::string pattern = testing::TempDir() + "sysfs-XXXXXX";
    // mkdtemp overwrites the X's in place, so it needs a writable, null-terminated copy.
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (mkdtemp(buffer.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    m_root = buffer.data();
    fs::create_directories(fs::path(m_root) / "sys" / "devices");
}

SysfsTree::~SysfsTree() {
    // With an error code, a failed removal does not throw out of the destructor, which would end
    // the test program.
    std::error_code ignored;
    fs::remove_all(m_root, ignored);
}

fs::path SysfsTree::AddPciDevice(const std::string& bridge, const std::string& address, std::uint16_t vendor,
                                 std::uint16_t device, std::uint16_t subsystemVendor,
                                 std::uint16_t subsystemDevice) {
    fs::path folder = fs::path(m_root) / "sys" / "devices" / "pci0000:00";
    if (!bridge.empty()) folder /= bridge;
    folder /= address;
    WriteFile(folder / "vendor", HexId(vendor));
    WriteFile(folder / "device", HexId(device));
    WriteFile(folder / "subsystem_vendor", HexId(subsystemVendor));
    WriteFile(folder / "subsystem_device", HexId(subsystemDevice));
    return folder;
}

void SysfsTree::AddAdapter(const fs::path& parent, unsigned bus, const std::string& name,
                           const std::string& ending) {
    const std::string entry = "i2c-" + std::to_string(bus);
    WriteFile(parent / entry / "name", name + ending);
    fs::create_directories(Devices(m_root));
    // The target is relative to the folder holding the link, such as
    // ../../../devices/pci0000:00/0000:01:00.0/i2c-5. Adding the same bus twice throws, as the
    // link already exists.
    fs::create_directory_symlink(fs::relative(parent / entry, Devices(m_root)), Devices(m_root) / entry);
}

void SysfsTree::AddClient(const fs::path& parent, unsigned bus, const std::string& client) {
    const fs::path folder = parent / ("i2c-" + std::to_string(bus)) / client;
    WriteFile(folder / "name", "spd\n");
    fs::create_directory_symlink(fs::relative(folder, Devices(m_root)), Devices(m_root) / client);
}

void SysfsTree::AddNvidiaModule(const std::string& version) {
    WriteFile(fs::path(m_root) / "sys" / "module" / "nvidia" / "version", version + "\n");
}

void SysfsTree::AddEmptyI2cBus() {
    fs::create_directories(Devices(m_root));
}
