/*
 * Turns the argument words into a CliOptions with CLI11, and tells the caller to run, to stop
 * because help or the version was printed, or to report a usage error. ParseCommandLine is the way
 * in: it binds the program-wide options, lets each entry of Verbs() bind its own, and a single
 * parse then writes them all into the caller's CliOptions. When that parse fails, a second and far
 * more tolerant parser goes over the same words to learn the verb and whether --json was asked
 * for, so that the error can be reported in that form. Apart from --history with --no-history,
 * which options go together is left to OptionConflict.
 */
#include "cli/options.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cstdlib>

#include "cli/exit_codes.h"
#include "cli/verbs.h"

#ifndef DREVIK_VERSION
// The value has to be a string literal, quotes included, because ToolVersion joins it to text;
// with this fallback the program calls itself "drevik 0".
#define DREVIK_VERSION "0"
#endif

namespace {

const char* const kDescription =
    R"(drevik updates the firmware of the microcontroller that drives a graphics card's lighting. It reaches
the controller over the GPU's I2C bus (NVIDIA's NVAPI on Windows, i2c-dev on Linux) or over USB HID
(04D9:8008), identifies it, and runs its bootloader sequence: erase, program in CRC-protected 128-byte
blocks, verify, write the image's first block last, and back to the application. A simulated
controller is built in (--transport sim), so every verb can be tried with no card.

Messages and progress go to standard error; the result goes to standard output. With --json standard
output carries exactly one JSON document, errors included.)";

// Printed below the options by --help. The figures here are prose that nothing ties to the code,
// so a changed exit code, path or limit has to be changed here too; 57,344 bytes, for one, is the
// span 0x1000..0xEFFF, or 0xE000. A closing parenthesis directly followed by a double quote would
// end the raw string early.
const char* const kFooter = R"(TRANSPORTS
  nvapi   Windows: the I2C bus (port 1) of every GPU that NVAPI enumerates; --gpu N (NVAPI's order)
          or --pci BB:SS (the bus and slot list shows) picks one. The lock every Drevik program takes
          is keyed on that PCI place, so programs that NVAPI enumerates differently agree.
  i2c     Linux: the i2c-dev adapters of NVIDIA's driver ("NVIDIA i2c adapter 1 at BB:DD.F"), port 1 of
          each GPU; --bus /dev/i2c-N, or --pci DOMAIN:BB:DD.F with --port P, picks one. Needs the i2c-dev
          module and read-write access to /dev/i2c-N (the udev rule 70-drevik.rules gives it).
          NVIDIA's driver makes its adapters when it first initialises the GPU (a desktop session,
          nvidia-persistenced, or NVreg_GpuInitOnProbe=1 with driver 595 or later); until then, or once
          the GPU is down again, every transfer answers EIO. On driver builds that refuse I2C_RDWR
          (EINVAL) drevik says so once and uses I2C_SLAVE with write() and read(): the same bytes.
          A register read is one I2C_SMBUS I2C-block read (one transaction with a repeated start, as
          NVAPI makes it) where the adapter offers it (driver 525.53 or later, every port but
          DisplayPort-AUX ones); elsewhere the register byte and the read go in two transactions.
          --i2c-reads combined|split forces one.
  usb     the USB HID controller 04D9:8008 (hidraw on Linux).
  sim     the simulated controller, built in; --sim-* options configure it.
  Without --transport drevik uses the real transports of the platform: nvapi and usb on Windows, i2c
  and usb on Linux.

DEVICES
  'drevik list' prints one line per controller; its first column (gpu0, i2c-3, usb0, sim0) is what
  --device takes. With several controllers and no --device, info and update refuse and list them.
  update takes several: --device as often as needed, or --all for every controller found. Each is
  updated on its own thread and bus, all at once (--jobs N: at most N at a time), after one
  confirmation; a controller another Drevik program is updating fails at once as busy, and the
  others go on.

IMAGES
  A raw binary (the flat image of the flash from 0x1000) or Intel HEX (records 00, 01, 02, 04; 03 and 05
  ignored; every byte within 0x1000..0xEFFF; gaps filled with 0xFF), told apart by content or chosen with
  --format. An image must hold 41 to 57,344 bytes; it is never cut to fit. An image of only 0xFF or only
  0x00 bytes is refused unless --force. Every check runs before anything is sent.

SAFETY
  On a terminal, update shows the device, the image, its size and SHA-256 and the expected duration,
  and asks before it erases. Without a terminal it needs --yes. --dry-run finds the device, checks the
  image and prints the plan, and sends nothing but the identification. Ctrl-C once: a warning (the
  controller stays in its bootloader if stopped now; a later update recovers it). Ctrl-C twice: the
  update stops at the next block boundary, never inside a transfer, sends nothing more, and drevik exits
  with code 130.

EXIT STATUS
  0    success
  1    the update ran and failed
  2    usage error (also: update without a terminal and without --yes)
  3    no device, or more than one device and none chosen
  4    bad image (refused before any traffic)
  5    transport or permission error (NVAPI missing, no access to /dev/i2c-N, module not loaded, a GPU
       not initialised)
  6    some devices failed (several devices, not all with the same result)
  7    device busy: another Drevik program is updating it; nothing was sent to it (doctor: its lock check)
  130  interrupted (Ctrl-C twice during an update, or the confirmation declined)
  With several devices: 0 when every one succeeded, the common code when all ended alike, else 6.

ACCESS
  Linux: the udev rule 70-drevik.rules gives NVIDIA's /dev/i2c-N nodes and the USB controller to the user
  at the local seat only. Over ssh or in an Ansible run, join the group i2c (sudo usermod -aG i2c USER,
  then log in again; Debian's i2c-tools makes that group and gives it every /dev/i2c-N, and the rule
  gives it NVIDIA's nodes wherever it exists), or run as root (Ansible: become: true).

HISTORY
  Every update (not --dry-run, not --replay) appends a line to the machine's history when a device's run
  starts, before its first frame, and one when it ends: the time, the device, the identification before
  and after, the image (path, size, format, SHA-256), the result and why a run failed. The file is
  /var/lib/drevik/history.jsonl for root, else $XDG_STATE_HOME/drevik/history.jsonl
  (~/.local/state/drevik/ by default); on Windows %ProgramData%\Drevik\history.jsonl. --history FILE
  chooses another (it must be writable: exit 2 before anything is sent), --no-history writes none. A
  default place that cannot be written is a warning, and the update goes on. An update that started and
  never ended (the machine crashed, or lost power) is named by list and info, with its image: update the
  card with it again. 'drevik history' shows the runs, newest first.

REPORTING A PROBLEM
  'drevik doctor --json' checks the machine step by step; 'drevik --trace t.jsonl list' (or update)
  records the machine and every transfer. Send both with the problem: 'drevik --replay t.jsonl list'
  runs the trace again here, request by request, with no card.

ENVIRONMENT
  DREVIK_SYS_ROOT, DREVIK_DEV_ROOT   Linux: the folders under which sys/ and dev/ are looked for (default /),
                                     so that tests can lay out a system of their own.
  XDG_STATE_HOME, HOME               Linux, not root: where the history is (see HISTORY).

EXAMPLES
  drevik list
  drevik info --device i2c-3 --log FwVersionLog.txt
  drevik update firmware.hex --device gpu0
  drevik update firmware.bin --yes --json > report.json
  drevik --transport sim update firmware.bin --dry-run
  drevik --transport sim --sim-fault refuse-block:3 update firmware.bin --yes
  drevik update firmware.bin --all --yes --json > report.json
  drevik --transport sim --sim-devices 3 --sim-fault sim1:refuse-block:3 update firmware.bin --all
  drevik doctor --json > doctor.json
  drevik history --last 10
  drevik --trace t.jsonl list
  drevik --replay t.jsonl update firmware.bin --yes)";

// Binds each option to a field of `options` by reference: nothing is written until the app parses,
// so `options` must outlive that parse, and an option not given leaves its field's default alone.
// The checks look at one value at a time, and a value that fails one surfaces as a ParseError from
// app.parse.
void AddTransportOptions(CLI::App& app, CliOptions& options) {
    // The help text and the check both take their names from KnownTransports, so a new transport
    // shows up in both. With the comma as delimiter, `--transport i2c,usb` gives two entries, each
    // checked by itself.
    app.add_option(
           "--transport", options.transports,
           "Transports to use, one or more of: " +
               [] {
                   std::string known;
                   for (const std::string& t : KnownTransports()) known += (known.empty() ? "" : ", ") + t;
                   return known;
               }())
        ->check(CLI::IsMember(KnownTransports()))
        ->delimiter(',');
    // Every verb shares this list, so `--device gpu0 --device usb0` parses for info too;
    // OptionConflict is what refuses it there.
    app.add_option("--device", options.devices,
                   "The controller to use, as 'drevik list' names it (gpu0, i2c-3, usb0, sim0); update takes "
                   "it more than once");
    // 0 is a valid index, and OptionConflict asks this field whether it was given at all, so its
    // type has to tell "not given" from 0.
    app.add_option("--gpu", options.gpu, "nvapi: the GPU's index in NVAPI's enumeration, from 0");
    app.add_option("--bus", options.bus,
                   "i2c: the adapter's device node, /dev/i2c-N (probed whatever its driver)");
    // Both forms land in the same field as typed: which one is right depends on the transport, and
    // nothing checks it here.
    app.add_option("--pci", options.pci,
                   "i2c: the GPU's PCI address, DOMAIN:BB:DD.F (0000:01:00.0); nvapi: the GPU's PCI bus and "
                   "slot as list shows them, BB:SS (01:00)");
    // The default of 1 is not filled in here. On Linux OptionConflict refuses a port without
    // --pci, so a value put in at this point would count as one the user gave.
    app.add_option("--port", options.port, "i2c: the GPU's I2C port with --pci (default 1)");
    // OptionConflict takes any value but "auto" as a choice the user made, so the default must
    // keep exactly that spelling; an explicit `--i2c-reads auto` counts as not given.
    app.add_option(
           "--i2c-reads", options.i2cReads,
           "i2c: how register reads go: auto (default: combined where the adapter offers SMBus I2C-block "
           "reads, else split), combined (one I2C_SMBUS transaction with a repeated start) or split "
           "(the register byte and the read in two transactions)")
        ->check(CLI::IsMember({"auto", "combined", "split"}));
    // ReadWhatCanBeRead declares this flag a second time under the same name; rename both
    // together, or usage errors stop coming out as JSON.
    app.add_flag("--json", options.json,
                 "Print exactly one JSON document on standard output, errors included");
    app.add_flag("-q,--quiet", options.quiet, "Print errors only (on standard error)");
    app.add_option("--trace", options.traceFile,
                   "Write every transfer to FILE as a JSON line: monotonic time in microseconds, transport, "
                   "bus, address, direction, register, bytes, the result or the error (errno, NVAPI or HID "
                   "status), and for an i2c read how it went (via: smbus-i2c-block, i2c-rdwr or i2c-slave)")
        ->type_name("FILE");

    // The pointer is kept because --no-history below names this option as the one it excludes;
    // giving both, in either order, is a ParseError and so a usage error.
    CLI::Option* history = app.add_option(
        "--history", options.historyFile,
        "The history of updates in FILE rather than the machine's (update appends to it; list and "
        "info read it; history shows it)");
    history->type_name("FILE");
    app.add_flag("--no-history", options.noHistory,
                 "Write no history of this update, and read none (list and info name no interrupted update)")
        ->excludes(history);

    app.add_option("--replay", options.replayFile,
                   "Run a --trace file again in place of the transports: list, info and update see the "
                   "devices it recorded, each request must match the trace (exit 5, replay-diverged, at the "
                   "first difference), and reads get the recorded answers; in virtual time")
        ->type_name("FILE");

    app.add_option(
        "--sim-scenario", options.sim.scenario,
        "sim: a scenario file (key=value lines: present, device_type, application_reply, fault, ...)");
    // The spelling of a fault is not checked here. As an example, `--sim-devices 3 --sim-fault
    // sim1:refuse-block:3` makes cards sim0 to sim2, and only the second refuses a block, its
    // third.
    app.add_option(
        "--sim-fault", options.sim.faults,
        "sim: a fault, [simK:]KIND:N with KIND refuse-command, refuse-block (the N-th command or block), "
        "bus-error, corrupt-byte, power-loss (at the N-th transfer), on card K (sim0 when not named); may be "
        "given once per card");
    // 0 and 65 are refused while parsing. OptionConflict counts any number but 1 as a simulator
    // option given, so an explicit 1 still goes with --replay.
    app.add_option(
           "--sim-devices", options.sim.devices,
           "sim: simulated cards, one controller each on GPUs 0 to N-1 (sim0 ... simN-1), with flash and "
           "trace files of their own (FILE-simK.ext)")
        ->check(CLI::Range(1u, 64u));
    // OptionConflict counts any text here as given, so even `--sim-state application`, the default
    // by name, is refused together with --replay.
    app.add_option(
           "--sim-state", options.sim.state,
           "sim: application (default), bootloader (the controller sits in its bootloader), absent (no "
           "controller on the bus)")
        ->check(CLI::IsMember({"application", "bootloader", "absent"}));
    // Unlike the state, this is compared with "real", so naming that default does not clash with
    // --replay.
    app.add_option("--sim-time", options.sim.time,
                   "sim: real (default: waits take their real time) or virtual")
        ->check(CLI::IsMember({"real", "virtual"}));
    // The size is the 57,344 bytes of 0x1000..0xEFFF plus the 512 of the information area.
    app.add_option(
        "--sim-flash", options.sim.flash,
        "sim: keep the controller's flash in this file between runs (57,856 bytes: 0x1000..0xEFFF, then "
        "the 512-byte information area)");
    app.add_option("--sim-trace", options.sim.trace,
                   "sim: write every transfer on the simulated bus to this file");
}

}  // namespace

std::string ToolVersion() {
    return std::string("drevik ") + DREVIK_VERSION;
}

namespace {

// A variable set to nothing counts as unset, so both give "/". The null test has to come first,
// since getenv returns null for an unset name.
std::string RootFromEnvironment(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0' ? value : "/";
}

// The pointers borrow the text of `args`, which must stay alive and unchanged until the parse is
// over. There is no closing null pointer, so the count has to be passed along.
std::vector<const char*> Argv(const std::vector<std::string>& args) {
    std::vector<const char*> argv;
    argv.reserve(args.size());
    for (const std::string& arg : args) argv.push_back(arg.c_str());
    return argv;
}

// After a command line that could not be parsed, what it said of the verb and of --json, as far as CLI11
// can tell with every word it does not know left aside: the error is then reported as the user asked.
void ReadWhatCanBeRead(const std::vector<std::string>& args, CliOptions& options) {
    CLI::App app{"", "drevik"};
    // Words this parser does not know are set aside instead of ending the parse. With `drevik
    // update --sim-devices 99 --json` the first parser throws at 99, which is over 64; here
    // --sim-devices and 99 are mere extras, and update and --json are still found.
    app.allow_extras();
    // Lets a --json after the verb reach the flag declared on the program. Subcommands take this
    // setting over when they are created, so it must come before the loop that adds them.
    app.fallthrough();
    // Called with no name this removes the help flag, so a --help among the words is set aside
    // like any other unknown one.
    app.set_help_flag();
    bool json = false;
    app.add_flag("--json", json);
    std::vector<std::pair<Verb, CLI::App*>> verbs;
    // Only the names are declared: without a call to addOptions, a verb's own options are unknown
    // words too, and their values cannot fail.
    for (const VerbDefinition& definition : Verbs()) {
        CLI::App* verb = app.add_subcommand(definition.name);
        verb->allow_extras();
        verb->set_help_flag();
        verbs.emplace_back(definition.verb, verb);
    }
    const std::vector<const char*> argv = Argv(args);
    try {
        app.parse(static_cast<int>(argv.size()), argv.data());
    } catch (const CLI::ParseError&) {
        // What was read before the error still counts.
    }
    // Replaces whatever the failed first parse left in the field, with false as well as with true.
    options.json = json;
    // When no verb was recognised, options.verb keeps the value it had.
    for (const auto& [verb, subcommand] : verbs)
        if (subcommand->parsed()) options.verb = verb;
}

}  // namespace

// `args` starts with the program's name, as argv does. Done means that the help or version text is
// already written and nothing is left to run; Usage means that `error` holds the message, and
// `options` is then good only for reporting it. Run means that the words parsed, not that the
// options agree with each other: OptionConflict still has to be asked.
ParseOutcome ParseCommandLine(const std::vector<std::string>& args, CliOptions& options, std::ostream& out,
                              std::ostream& err, std::string& error) {
    options.sysRoot = RootFromEnvironment("DREVIK_SYS_ROOT");
    options.devRoot = RootFromEnvironment("DREVIK_DEV_ROOT");
    CLI::App app{kDescription, "drevik"};
    app.footer(kFooter);
    app.set_version_flag("--version", ToolVersion(), "Print the version and exit");
    app.set_help_all_flag("--help-all", "Print the help of the program and of every verb, and exit");
    // Exactly one verb: a command line with none throws, so once the parse succeeds the loop over
    // `verbs` finds the verb to set.
    app.require_subcommand(1, 1);
    // Options of the program may also follow the verb.
    app.fallthrough();
    AddTransportOptions(app, options);

    // Kept so that the verb can be asked for after the parse. The app owns the subcommands, so
    // these pointers are good only as long as it lives.
    std::vector<std::pair<Verb, CLI::App*>> verbs;
    for (const VerbDefinition& definition : Verbs()) {
        CLI::App* verb = app.add_subcommand(definition.name, definition.help);
        definition.addOptions(*verb, options);
        verbs.emplace_back(definition.verb, verb);
    }

    const std::vector<const char*> argv = Argv(args);
    try {
        // The help and version requests are thrown as exceptions derived from ParseError, so their
        // handlers must stand before the general one, or --help would end as a usage error.
        app.parse(static_cast<int>(argv.size()), argv.data());
    } catch (const CLI::CallForHelp& e) {
        // Despite its name, exit only prints the text and returns a code; the process goes on, and
        // Done tells the caller to stop.
        app.exit(e, out, err);
        return ParseOutcome::Done;
    } catch (const CLI::CallForAllHelp& e) {
        app.exit(e, out, err);
        return ParseOutcome::Done;
    } catch (const CLI::CallForVersion& e) {
        app.exit(e, out, err);
        return ParseOutcome::Done;
    } catch (const CLI::ParseError& e) {
        error = e.what();
        bool anyVerb = false;
        for (const auto& entry : verbs) anyVerb = anyVerb || entry.second->parsed();
        // CLI11 takes an unknown word where a verb belongs for a missing verb; say which word it was.
        const std::vector<std::string> left = app.remaining();
        // For `drevik lst` the word left over is "lst", and it is named in the message. A leftover
        // that starts with a dash is an unknown option, not a mistaken verb, so CLI11's own
        // message stays, as it does when a verb was recognised.
        if (!anyVerb && !left.empty() && left.front()[0] != '-') {
            std::string names;
            const std::vector<VerbDefinition>& all = Verbs();
            // Three names a, b and c come out as "a, b and c". The test for the first name comes
            // before the one for the last, so a single name gets no " and ".
            for (std::size_t i = 0; i < all.size(); ++i)
                names += std::string(i == 0 ? "" : i + 1 == all.size() ? " and " : ", ") + all[i].name;
            error = "'" + left.front() + "' is not a verb; the verbs are " + names;
        }
        // Must run before returning, since the caller learns from `options` in which form to
        // report the error.
        ReadWhatCanBeRead(args, options);
        return ParseOutcome::Usage;
    }

    for (const auto& [verb, subcommand] : verbs)
        if (subcommand->parsed()) options.verb = verb;
    // What a trace's header keeps of the command: the image's path is the user's own business.
    options.commandLine.assign(args.begin() + (args.empty() ? 0 : 1), args.end());
    const auto image = std::find(options.commandLine.begin(), options.commandLine.end(), options.image);
    // Erasing end() is undefined, hence the second test; the first leaves the words alone when no
    // image was given. `drevik --trace t.jsonl update a.bin` is kept as --trace, t.jsonl and
    // update.
    if (!options.image.empty() && image != options.commandLine.end()) options.commandLine.erase(image);
    return ParseOutcome::Run;
}
