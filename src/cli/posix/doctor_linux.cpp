// The Linux machine as drevik needs it: i2c-dev, NVIDIA's driver and its adapters, this user's access to
// the nodes, the locks of other Drevik programs, and the USB controller's hidraw node. Reads sysfs and
// /dev (moved by DREVIK_SYS_ROOT and DREVIK_DEV_ROOT), opens nodes and asks I2C_FUNCS, and sends nothing.
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <vector>

#include "cli/doctor.h"
#include "cli/options.h"
#include "cli/posix/hidraw_scan.h"
#include "cli/transport.h"
#include "link/device_link.h"
#include "link/device_lock.h"
#include "link/linux/i2c_discovery.h"
#include "link/linux/i2cdev_bus.h"
#include "link/linux/i2cdev_errors.h"

namespace fs = std::filesystem;

namespace {

// Both failures of I2cDevCheck offer this fix, since loading i2c-dev brings in a missing I2C core
// as well as the missing nodes.
constexpr const char* kModprobeFix =
    "sudo modprobe i2c-dev, which loads the kernel's I2C core with it (the package's "
    "/usr/lib/modules-load.d/drevik.conf loads i2c-dev at every boot)";
// How many node names a finding lists before it only counts them.
constexpr std::size_t kNodesShown = 4;

// POSIX ACLs as the kernel stores them in the system.posix_acl_access attribute: a 4-byte version, then
// entries of a 16-bit tag, 16-bit permissions and a 32-bit id, little-endian.
constexpr std::uint32_t kAclVersion = 2;
// The tag of an entry for one named user, whose id is in the entry's last four bytes. The owner
// has an entry with another tag, and AccessSource tests the owner through the mode bits instead.
constexpr std::uint16_t kAclUser = 0x02;
// Read is 4 and write is 2, and both must be set: permissions of 7 pass the test in SeatAcl, 4
// alone does not.
constexpr std::uint16_t kAclReadWrite = 0x06;
constexpr std::size_t kAclHeader = 4;
constexpr std::size_t kAclEntry = 8;

// The mask drops the file type that stat puts above the permission bits: a character device's
// 020660 becomes "0660". Four digits and the terminator fit the buffer.
std::string Octal(unsigned mode) {
    char text[8];
    std::snprintf(text, sizeof text, "%04o", mode & 07777u);
    return text;
}

// The i2c-dev nodes under <devRoot>/dev, by number.
std::vector<std::string> I2cNodes(const std::string& devRoot) {
    // Pairs compare by number first, so i2c-2 comes before i2c-10, which sorting the paths as text
    // would turn round.
    std::vector<std::pair<unsigned long, std::string>> numbered;
    std::error_code error;
    // The error_code overloads keep a missing or unreadable folder from throwing: the list is then
    // empty, or holds what was found before the error, and I2cDevCheck judges it from there.
    for (fs::directory_iterator it(fs::path(devRoot) / "dev", error), end; !error && it != end;
         it.increment(error)) {
        const std::string name = it->path().filename().string();
        // Takes "i2c-" followed by digits alone: i2c-7 passes, while i2c- and i2c-7a do not. The
        // strtoul below therefore needs no error check for stray text.
        if (name.rfind("i2c-", 0) != 0 || name.size() == 4 ||
            name.find_first_not_of("0123456789", 4) != std::string::npos)
            continue;
        numbered.emplace_back(std::strtoul(name.c_str() + 4, nullptr, 10), it->path().string());
    }
    std::sort(numbered.begin(), numbered.end());
    std::vector<std::string> nodes;
    for (auto& entry : numbered) nodes.push_back(std::move(entry.second));
    return nodes;
}

std::string NodeList(const std::vector<std::string>& nodes) {
    std::string text;
    // With five nodes the text names the first four and ends in ", ...". The caller prints the
    // full count before it.
    for (std::size_t i = 0; i < nodes.size() && i < kNodesShown; ++i) text += (i ? ", " : "") + nodes[i];
    if (nodes.size() > kNodesShown) text += ", ...";
    return text;
}

// Tests from the bottom up, so that the first missing layer is the one reported: the I2C core,
// then i2c-dev, then its nodes. The folders are looked for under sysRoot while the nodes were
// listed under devRoot, so the two can disagree when only one root is moved.
DoctorCheck I2cDevCheck(const std::string& sysRoot, const std::vector<std::string>& nodes) {
    const char* name = "i2c-dev";
    std::error_code error;
    if (!fs::is_directory(fs::path(sysRoot) / "sys" / "bus" / "i2c", error))
        return CheckFail(name, "the kernel's I2C core is not loaded (no /sys/bus/i2c)", kModprobeFix,
                         ReportCode::Transport);
    // A missing class folder is no failure by itself. If nodes exist they count for more, and the
    // good result only leaves out the word "loaded".
    const bool loaded = fs::is_directory(fs::path(sysRoot) / "sys" / "class" / "i2c-dev", error);
    if (!loaded && nodes.empty())
        return CheckFail(name, "i2c-dev is not loaded: there is no /dev/i2c-N node", kModprobeFix,
                         ReportCode::Transport);
    // Only a loaded i2c-dev gets here without nodes, as the test above has returned for the other
    // case. Nothing is left to load, so this is a warning that points to the adapters.
    if (nodes.empty())
        return CheckWarn(name, "i2c-dev is loaded but made no /dev/i2c-N node: no i2c adapter is registered",
                         "see the adapters check");
    return CheckOk(name, std::string(loaded ? "loaded; " : "") + std::to_string(nodes.size()) +
                             (nodes.size() == 1 ? " node: " : " nodes: ") + NodeList(nodes));
}

// A loaded module whose version cannot be read is only a warning, because the driver is there.
// nouveau is looked for only when nvidia is not loaded, to tell a machine running the other driver
// from one with neither.
DoctorCheck NvidiaCheck(const std::string& sysRoot, const NvidiaModule& nvidia) {
    const char* name = "nvidia";
    if (nvidia.loaded) {
        if (nvidia.version.empty())
            return CheckWarn(name, "the nvidia module is loaded; its version cannot be read",
                             "include `modinfo nvidia` in a report");
        return CheckOk(name, DescribeNvidiaModule(nvidia) + " (/sys/module/nvidia/version)");
    }
    std::error_code error;
    if (fs::is_directory(fs::path(sysRoot) / "sys" / "module" / "nouveau", error))
        return CheckFail(name, "the nvidia module is not loaded; nouveau, the kernel's own driver, is",
                         "install and load NVIDIA's driver: drevik reaches the controller through its "
                         "adapters, never nouveau's",
                         ReportCode::Transport);
    return CheckFail(name, "the nvidia module is not loaded",
                     "install NVIDIA's driver and load it (sudo modprobe nvidia)", ReportCode::Transport);
}

// One check per GPU: its port 1 adapter and what I2C_FUNCS answered; or why there is none.
std::vector<DoctorCheck> AdapterChecks(const I2cDiscovery& discovery, I2cReadsChoice reads) {
    const char* name = "adapters";
    std::vector<DoctorCheck> checks;
    // The cases that return have no adapter to describe. Each of them adds one check for the whole
    // machine, except NoI2cBus, which adds none so that the same cause is not reported twice.
    switch (discovery.problem) {
        case DiscoveryProblem::NoI2cBus:
            return checks;  // the i2c-dev check has said it
        case DiscoveryProblem::GpuNotInitialised:
            checks.push_back(CheckFail(name, "no adapter of NVIDIA's driver: no GPU has been initialised yet",
                                       I2C_GPU_INIT_FIXES, ReportCode::Transport));
            return checks;
        case DiscoveryProblem::NouveauOnly:
        case DiscoveryProblem::NoNvidiaAdapter:
            checks.push_back(CheckFail(name, discovery.error.message, "install and load NVIDIA's driver",
                                       ReportCode::Transport));
            return checks;
        // ModuleNotLoaded goes on like None: adapters that discovery grouped are still described,
        // and if there are none the loop adds nothing. The missing module itself is NvidiaCheck's
        // to report.
        case DiscoveryProblem::None:
        case DiscoveryProblem::ModuleNotLoaded:
            break;
    }
    for (const NvidiaGpu& gpu : GroupByGpu(discovery)) {
        const std::string what = "GPU " + gpu.pciAddress + ": ";
        const I2cCandidate* adapter = gpu.ControllerAdapter();
        // Only a warning, since another GPU may still carry the controller. A GPU with three
        // adapters and none on port 1 reads "(3 other ports)".
        if (adapter == nullptr) {
            checks.push_back(CheckWarn(
                name, what + "no adapter on port 1 (" + std::to_string(gpu.adapters.size()) + " other ports)",
                "the controller sits on port 1; this GPU has none, so no controller "
                "is looked for on it"));
        } else if (adapter->functionality == 0) {
            // Zero means that the functions were never learnt, so the reason comes from what the
            // probe met. A refused open is cut to "no access" here because AccessChecks gives the
            // group, the mode and the fix.
            const std::string why =
                adapter->access.kind == I2cErrorKind::Permission ? "no access" : adapter->access.message;
            checks.push_back(CheckWarn(
                name, what + "port 1 is " + adapter->devPath + " (I2C_FUNCS not asked: " + why + ")",
                "see the access check"));
        } else if (adapter->functionality == I2C_FUNCS_PLAIN_ONLY) {
            // This exact match has to come before the general branch, which would report the same
            // adapter as good with split reads.
            checks.push_back(CheckFail(name,
                                       what + "port 1 is " + adapter->devPath + ", I2C_FUNCS " +
                                           I2cFunctionsText(adapter->functionality) +
                                           ": the GPU is not initialised, or the port is DisplayPort-AUX "
                                           "(register reads would be split)",
                                       I2C_GPU_INIT_FIXES, ReportCode::Transport));
            // back() is the check pushed just above, so nothing may be pushed in between. The part
            // is assigned first because the next statement reaches into it. A failed check carries
            // the way of reading too, as a good one does.
            checks.back().i2c = I2cPart{};
            checks.back().i2c->registerReads =
                I2cRegisterReadsName(ChooseRegisterReads(adapter->functionality, reads));
        } else {
            // Depends on both the adapter's functions and the --i2c-reads choice. The one value
            // feeds the sentence and the i2c part below, so the two cannot disagree.
            const I2cRegisterReads way = ChooseRegisterReads(adapter->functionality, reads);
            const std::string how =
                way == I2cRegisterReads::Combined
                    ? "combined: one SMBus I2C-block read, one transaction with a repeated "
                      "start"
                    : "split: the register byte and the read in two transactions";
            checks.push_back(CheckOk(name, what + "port 1 is " + adapter->devPath + " (I2C_FUNCS " +
                                               I2cFunctionsText(adapter->functionality) +
                                               "; register reads " + how + ")"));
            checks.back().i2c = I2cPart{};
            checks.back().i2c->registerReads = I2cRegisterReadsName(way);
        }
    }
    return checks;
}

// Whether the POSIX ACL of `node` grants this user read and write by name, as udev's uaccess does for the
// user at the seat.
bool SeatAcl(const std::string& node, uid_t uid) {
    // Room for the header and 63 entries: (512 - 4) / 8, rounded down. A longer list makes
    // getxattr fail, which counts as no grant, and AccessSource then goes on to its other tests.
    std::uint8_t acl[512];
    const ssize_t size = ::getxattr(node.c_str(), "system.posix_acl_access", acl, sizeof acl);
    // The comparison is signed on purpose: getxattr's -1 on failure must count as less than 4, and
    // as an unsigned number it would pass as a huge size.
    if (size < static_cast<ssize_t>(kAclHeader)) return false;
    // Puts the value together byte by byte, so neither the host's byte order nor alignment
    // matters. An entry of 02 00 06 00 e8 03 00 00 reads as tag 2, permissions 6 and user id 1000.
    auto word = [&](std::size_t at) { return static_cast<std::uint16_t>(acl[at] | (acl[at + 1] << 8)); };
    auto dword = [&](std::size_t at) {
        return static_cast<std::uint32_t>(word(at)) | (static_cast<std::uint32_t>(word(at + 2)) << 16);
    };
    if (dword(0) != kAclVersion) return false;
    // Only whole entries are read: 44 bytes give five, at 4, 12, 20, 28 and 36, and a cut-off tail
    // is left alone instead of being read past its end.
    for (std::size_t at = kAclHeader; at + kAclEntry <= static_cast<std::size_t>(size); at += kAclEntry) {
        if (word(at) == kAclUser && dword(at + 4) == uid && (word(at + 2) & kAclReadWrite) == kAclReadWrite)
            return true;
    }
    return false;
}

bool InGroup(gid_t gid) {
    // Asked separately because getgroups need not include the effective group in its list.
    if (gid == ::getegid()) return true;
    // With a size of 0 getgroups only answers how many groups there are, which sizes the vector
    // for the second call.
    const int count = ::getgroups(0, nullptr);
    if (count <= 0) return false;
    std::vector<gid_t> groups(static_cast<std::size_t>(count));
    const int got = ::getgroups(count, groups.data());
    // The second call may answer fewer groups than counted, or -1 if the list has grown meanwhile.
    // Only the filled part is searched, and testing got first keeps a negative offset from being
    // used.
    return got > 0 && std::find(groups.begin(), groups.begin() + got, gid) != groups.begin() + got;
}

std::string GroupName(gid_t gid) {
    // getgrgid answers a pointer to storage that a later call may overwrite, so the name is copied
    // into the returned string at once. A group without an entry is shown by its number.
    const struct group* entry = ::getgrgid(gid);
    return entry != nullptr ? entry->gr_name : std::to_string(gid);
}

// Where this user's read-write access to `node` comes from.
std::string AccessSource(const std::string& node) {
    // The order decides the answer when several reasons hold. Root comes first because its access
    // does not depend on the mode bits tested further down.
    if (::geteuid() == 0) return "as root";
    struct stat st {};
    if (::stat(node.c_str(), &st) != 0) return "for a reason the node does not show";
    if (st.st_uid == ::geteuid() && (st.st_mode & S_IRUSR) && (st.st_mode & S_IWUSR)) return "as its owner";
    // Asked before the group: on a node with an ACL, the group bits of the mode hold the ACL's
    // mask and no longer show what the group itself was given.
    if (SeatAcl(node, ::geteuid())) return "as the user at the seat (udev's uaccess)";
    if (InGroup(st.st_gid) && (st.st_mode & S_IRGRP) && (st.st_mode & S_IWGRP))
        return "through the group " + GroupName(st.st_gid);
    if ((st.st_mode & S_IROTH) && (st.st_mode & S_IWOTH))
        return "as everyone may (mode " + Octal(st.st_mode) + ")";
    return "for a reason the node does not show";
}

// The fix for a node this user may not open. The package's udev rule gives the seat port 1 only, the
// controller's bus; another port (--port) is a display connector's DDC bus, which stays with the group
// and root.
std::string AccessFix(unsigned port) {
    if (port == I2C_CONTROLLER_PORT)
        return "the package's udev rule 70-drevik.rules gives the node to the user at the local seat "
               "(uaccess): install it and log in again; " +
               std::string(I2C_REMOTE_ACCESS_FIX);
    return "the package's udev rule gives the user at the seat port 1 only, the controller's bus; port " +
           std::to_string(port) +
           " is a display connector's bus, reached through the group i2c or as root: at the seat as "
           "elsewhere, " +
           std::string(I2C_REMOTE_ACCESS_FIX);
}

// Gives one check per port in the order received, and an empty list when no adapter has the port
// asked for.
std::vector<DoctorCheck> AccessChecks(const std::vector<const I2cCandidate*>& ports) {
    std::vector<DoctorCheck> checks;
    for (const I2cCandidate* port : ports) {
        // Discovery's probe opened each node already: what it met is the answer, without a second open.
        if (port->opened) {
            checks.push_back(
                CheckOk("access", port->devPath + ": read and write, " + AccessSource(port->devPath)));
            continue;
        }
        const I2cError& error = port->access;
        if (error.kind == I2cErrorKind::Permission) {
            struct stat st {};
            // stat needs no right to open the node itself, so the group and mode can be shown even
            // for a node that refused this user. If stat fails too, the message goes without them.
            const std::string mode =
                ::stat(port->devPath.c_str(), &st) == 0
                    ? " (group " + GroupName(st.st_gid) + ", mode " + Octal(st.st_mode) + ")"
                    : std::string();
            checks.push_back(CheckFail("access",
                                       port->devPath + " (port " + std::to_string(port->port) +
                                           "): this user may not open it for reading and writing" + mode,
                                       AccessFix(port->port), ReportCode::Permission));
        } else {
            checks.push_back(CheckFail("access", error.message, "see the message", ReportCode::Transport));
        }
    }
    return checks;
}

// `busy` is only ever set to true here, so the caller must start it at false. One held node among
// several is enough to set it.
std::vector<DoctorCheck> LockChecks(const std::vector<const I2cCandidate*>& ports, bool& busy) {
    std::vector<DoctorCheck> checks;
    for (const I2cCandidate* port : ports) {
        // Taken and let go at once: the check must not hold the card from the program it stands in for.
        const LockAttempt attempt = LockDeviceNode(port->devPath);
        switch (attempt.state) {
            case LockState::Taken:
                checks.push_back(CheckOk("lock", port->devPath + ": no other Drevik program holds it"));
                break;
            case LockState::Busy: {
                busy = true;
                const std::string holder =
                    attempt.holderPid ? "process " + std::to_string(*attempt.holderPid) : "another process";
                checks.push_back(CheckFail(
                    "lock",
                    port->devPath + ": " + holder + " holds its lock; its controller is not asked now",
                    "let that program finish" +
                        (attempt.holderPid ? " (ps -p " + std::to_string(*attempt.holderPid) + ")"
                                           : std::string()) +
                        ", then run drevik doctor again",
                    ReportCode::Busy));
                break;
            }
            // Not being able to try the lock is only a warning and leaves `busy` alone, so it does
            // not by itself keep the controller from being asked.
            case LockState::Failed:
                checks.push_back(
                    CheckWarn("lock", port->devPath + ": " + attempt.message, "see the access check"));
                break;
        }
    }
    return checks;
}

DoctorCheck UsbCheck(const std::string& sysRoot) {
    const char* name = "usb";
    const HidrawScan scan = HidrawListDevices(LINK_USB_VID, LINK_USB_PID, sysRoot);
    switch (scan.problem) {
        case HidrawProblem::None: {
            // The devices are in listing order, so the first may be one this user cannot open even
            // though the scan as a whole succeeded. The fallback text keeps end() from being
            // dereferenced.
            const auto usable =
                std::find_if(scan.devices.begin(), scan.devices.end(),
                             [](const HidrawDevice& d) { return d.access == HidrawAccess::Ok; });
            return CheckOk(
                name, "USB controller " + UsbIds() + " at " +
                          (usable != scan.devices.end() ? usable->entry.node : std::string("a hidraw node")) +
                          ", opened for reading and writing");
        }
        // Finding no controller on USB is a good result here, unlike finding one that cannot be
        // opened.
        case HidrawProblem::NoHidraw:
        case HidrawProblem::NoDevice:
            return CheckOk(name,
                           "no USB controller " + UsbIds() +
                               " is connected (cards whose controller sits on the GPU's I2C bus have none)");
        case HidrawProblem::PermissionDenied:
            return CheckFail(
                name, HidrawScanMessage(scan),
                "at the seat: install the package's udev rule 70-drevik.rules and plug the device "
                "in again; otherwise run as root",
                ReportCode::Permission);
        case HidrawProblem::InUse:
            return CheckFail(name, HidrawScanMessage(scan), "let the program that holds it finish",
                             ReportCode::Busy);
        case HidrawProblem::Failed:
            return CheckFail(name, HidrawScanMessage(scan), "see the message", ReportCode::Transport);
    }
    // Every case above returns, so this answers only for a value that none of them names.
    return CheckFail(name, HidrawScanMessage(scan), "see the message", ReportCode::Transport);
}

}  // namespace

// Collects the I2C findings in `before` and the USB finding in `after`, and skips a transport that
// is not chosen. The order within `before` matters: some checks refer the reader to another one,
// and AdapterChecks stays silent where I2cDevCheck has already spoken.
MachineChecks CheckMachine(const CliOptions& options) {
    MachineChecks machine;
    const std::string& sysRoot = options.sysRoot;
    const std::string& devRoot = options.devRoot;
    if (IsChosen(options, TransportKind::I2c)) {
        // One discovery serves the driver, adapter, access and lock checks, so they all describe
        // the same look at the machine.
        const I2cDiscovery discovery = DiscoverI2cAdapters({sysRoot, devRoot});
        machine.driverVersion = discovery.nvidia.version;
        machine.before.push_back(I2cDevCheck(sysRoot, I2cNodes(devRoot)));
        machine.before.push_back(NvidiaCheck(sysRoot, discovery.nvidia));
        const std::vector<DoctorCheck> adapters =
            AdapterChecks(discovery, I2cReadsChoiceNamed(options.i2cReads));
        machine.before.insert(machine.before.end(), adapters.begin(), adapters.end());

        // The port --port asks for (port 1 by default): its nodes' access and locks are what the run needs.
        const unsigned asked = options.port.value_or(I2C_CONTROLLER_PORT);
        // These point into discovery.candidates, so `discovery` must stay alive and unchanged
        // while they are used. Two GPUs that each have the port give two entries.
        std::vector<const I2cCandidate*> ports;
        for (const I2cCandidate& candidate : discovery.candidates)
            if (candidate.port == asked) ports.push_back(&candidate);
        const std::vector<DoctorCheck> access = AccessChecks(ports);
        machine.before.insert(machine.before.end(), access.begin(), access.end());
        bool busy = false;
        const std::vector<DoctorCheck> locks = LockChecks(ports, busy);
        machine.before.insert(machine.before.end(), locks.begin(), locks.end());
        // Done once after all the locks, so several held nodes still add the transport a single
        // time.
        if (busy) machine.notAsked.push_back(TransportKind::I2c);
    }
    if (IsChosen(options, TransportKind::Usb)) machine.after.push_back(UsbCheck(sysRoot));
    return machine;
}
