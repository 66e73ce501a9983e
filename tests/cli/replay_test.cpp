// --replay: the traces of tests/traces (recorded by tests/traces/record) run again, each to its recorded
// outcome; a changed image, a cut trace and a trace that is not one, as a user meets them.
#include <algorithm>
#include <regex>

#include "cli_fixture.h"

namespace cli_test {
namespace {

// The folder is set by the build, so the tests do not depend on the directory they are started
// from.
const fs::path kTraces = DREVIK_TRACES_DIR;

// Index i holds line i + 1 of the file, and index 0 is a trace's header. The tests below rely on
// this when they turn an index into the line number a message gives.
std::vector<std::string> Lines(const fs::path& path) {
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

class ReplayTest : public CliTest {
  protected:
    // --replay TRACE --json and the verb's arguments, IMAGE standing for `image`.
    static CliRun Replay(const std::string& trace, std::vector<std::string> args,
                         const std::string& image = {}) {
        // `args` is a copy, so the caller's list keeps its placeholder.
        for (std::string& a : args)
            if (a == "IMAGE") a = image;
        // The options go before the verb, and `--json` is there each time so that the result can
        // be read as a document.
        args.insert(args.begin(), {"--replay", trace, "--json"});
        return Run(args);
    }
    // Each line gets a newline, and an empty list gives a file of no bytes, which the test of bad
    // traces uses.
    std::string WriteLines(const std::string& name, const std::vector<std::string>& lines) const {
        std::string text;
        for (const std::string& line : lines) text += line + "\n";
        return WriteText(name, text);
    }
};

TEST_F(ReplayTest, EveryRecordedTraceReplaysToItsRecordedOutcome) {
    std::ifstream in(kTraces / "traces.json");
    const Json recorded = Json::parse(in);
    // A floor on the count, so that a list that came out empty or short does not pass by replaying
    // next to nothing.
    ASSERT_GE(recorded.size(), 9u);
    for (const Json& r : recorded) {
        SCOPED_TRACE(r.at("name").get<std::string>());
        // A null image marks a run that takes none; the empty string then stands in for it.
        const std::string image =
            r.at("image").is_null() ? "" : (kTraces / r.at("image").get<std::string>()).string();
        const CliRun run = Replay((kTraces / r.at("trace").get<std::string>()).string(), r.at("args"), image);
        const Json doc = Document(run);
        // The code, the result and the error are held against the recording. The message is
        // compared word for word, so a change of wording in the program shows up here.
        EXPECT_EQ(run.code, r.at("exit_code")) << run.err;
        EXPECT_EQ(At(doc, "/result"), r.at("result"));
        EXPECT_EQ(At(doc, "/error/code"), At(r, "/error/code"));
        EXPECT_EQ(At(doc, "/error/message"), At(r, "/error/message"));
        EXPECT_EQ(At(doc, "/warnings"), Json()) << "a recorded run keeps the protocol's floor";
    }
}

TEST_F(ReplayTest, EachDeviceOfAnAllTraceReplaysOnItsOwn) {
    // sim1 lost a write in the recorded run; the others were updated.
    const std::vector<std::pair<std::string, int>> devices{
        {"sim0", EXIT_OK}, {"sim1", EXIT_UPDATE_FAILED}, {"sim2", EXIT_OK}};
    for (const auto& [id, code] : devices) {
        SCOPED_TRACE(id);
        // One device is picked from a trace of three. The requests of the other two stay unused,
        // and that must not count as a divergence.
        const CliRun run =
            Replay((kTraces / "sim-all.jsonl").string(), {"update", "IMAGE", "--device", id, "--yes"},
                   (kTraces / "fw-300.bin").string());
        EXPECT_EQ(run.code, code) << run.err;
        EXPECT_EQ(At(Document(run), "/device/id"), id);
    }
}

TEST_F(ReplayTest, ATraceOfAReplayIsTheRecordedTraceAgain) {
    // What a user's machine put on the wire, read path included, comes out again request by request: a
    // replay can be traced and compared like any run. Times are drevik's own in a replay.
    const fs::path original = kTraces / "i2c-update.jsonl";
    const CliRun run = Replay(original.string(), {"--trace", Path("again.jsonl"), "update", "IMAGE", "--yes"},
                              (kTraces / "fw-300.bin").string());
    ASSERT_EQ(run.code, EXIT_OK) << run.err;
    // Makes two traces comparable: the header is dropped and the time is taken out of each
    // request, leaving what was sent and what came back.
    auto requests = [](const fs::path& path) {
        std::vector<Json> lines;
        for (const std::string& line : Lines(path)) lines.push_back(Json::parse(line));
        lines.erase(lines.begin());  // the header
        for (Json& line : lines) line.erase("t_us");
        return lines;
    };
    const std::vector<Json> recorded = requests(original);
    const std::vector<Json> again = requests(Path("again.jsonl"));
    // Fatal, because the loop below indexes both lists by the same number.
    ASSERT_EQ(again.size(), recorded.size());
    for (std::size_t i = 0; i < recorded.size(); ++i) EXPECT_EQ(again[i], recorded[i]) << "request " << i + 1;
    // Guards against an empty proof: the trace must really contain a block transfer over SMBus for
    // the comparison to cover that path.
    EXPECT_TRUE(std::any_of(again.begin(), again.end(),
                            [](const Json& l) { return l.value("via", "") == "smbus-i2c-block"; }));
}

TEST_F(ReplayTest, TheDeviceThatDivergesFailsAloneAndTheWholeEndsBySix) {
    // sim2's first write after its identification recorded with another first byte.
    std::vector<std::string> lines = Lines(kTraces / "sim-all.jsonl");
    // Holds the altered line's number, counted from 1, and also ends the search: 0 means nothing
    // has been altered yet.
    std::size_t changed = 0;
    for (std::size_t i = 1; i < lines.size() && changed == 0; ++i) {
        Json line = Json::parse(lines[i]);
        // Passes over the other cards, the reads and the writes to register 0xA0, so that sim2
        // gets through its identification and goes wrong later.
        if (line.at("bus") != "sim2" || line.at("dir") != "write" || line.at("register") == "0xA0") continue;
        std::string bytes = line.at("bytes");
        // Swaps the first hex digit for another valid one, so the trace still parses and keeps its
        // length: "02" becomes "12" and "A5" becomes "05".
        bytes[0] = bytes[0] == '0' ? '1' : '0';
        line["bytes"] = bytes;
        lines[i] = line.dump();
        changed = i + 1;
    }
    const CliRun run = Replay(WriteLines("all.jsonl", lines), {"update", "IMAGE", "--all", "--yes"},
                              (kTraces / "fw-300.bin").string());
    // One card that diverges must not spoil the others: each device keeps its own exit code, and
    // the whole run reports that some failed.
    EXPECT_EQ(run.code, EXIT_SOME_FAILED) << run.err;
    const Json doc = Document(run);
    EXPECT_EQ(At(doc, "/devices/0/exit_code"), EXIT_OK);
    EXPECT_EQ(At(doc, "/devices/1/exit_code"), EXIT_UPDATE_FAILED) << "sim1 failed as it did when recorded";
    EXPECT_EQ(At(doc, "/devices/2/exit_code"), EXIT_TRANSPORT);
    EXPECT_EQ(At(doc, "/devices/2/error/code"), "replay-diverged");
    EXPECT_TRUE(Contains(
        At(doc, "/devices/2/error/message"),
        "the request at line " + std::to_string(changed) + " of the trace (sim2) differs: drevik wrote"))
        << At(doc, "/devices/2/error");
}

TEST_F(ReplayTest, AChangedImageDivergesAtItsFirstDifferingBlock) {
    std::ifstream file(kTraces / "fw-20k.bin", std::ios::binary);
    // The extra parentheses around the first iterator keep the compiler from reading this as the
    // declaration of a function.
    const Bytes image((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    Bytes changed = image;
    // 6 * 128 + 4 = 772: the seventh block covers the bytes 768 to 895, and this is its index 4.
    const std::size_t offset = 6 * 128 + 4;  // the fifth byte of the image's seventh block
    // XOR with a value other than zero changes the byte whatever it was.
    changed[offset] ^= 0x5A;
    const CliRun run = Replay((kTraces / "sim-update.jsonl").string(), {"update", "IMAGE", "--yes"},
                              Write("changed.bin", changed));
    EXPECT_EQ(run.code, EXIT_TRANSPORT);
    const Json doc = Document(run);
    EXPECT_EQ(At(doc, "/error/code"), "replay-diverged");
    const std::string message = At(doc, "/error/message").get<std::string>();
    EXPECT_TRUE(Contains(run.err, "drevik: " + message));

    // The first line that differs: the first write that carried the changed byte, as the trace has it.
    const std::vector<std::string> lines = Lines(kTraces / "sim-update.jsonl");
    // Sixteen bytes from the changed one on, all inside the seventh block, serve as the pattern to
    // look for in the recorded writes. They come from the unchanged image, as the trace was
    // recorded with it.
    const std::string original = Hex(Bytes(image.begin() + offset, image.begin() + offset + 16));
    std::size_t number = 0;
    std::size_t at = 0;
    std::size_t blocks = 0;  // the 130-byte writes up to it: the block's number in its pass
    for (std::size_t i = 1; i < lines.size() && number == 0; ++i) {
        const Json line = Json::parse(lines[i]);
        // Only writes of 130 bytes are looked at: a block of 128 with 2 bytes more.
        if (line.at("dir") != "write" || line.at("length") != 130) continue;
        // Counted before the search, so the block that matches is included in its own number.
        ++blocks;
        const std::string bytes = line.at("bytes");
        // Two hex digits make a byte, so only a match at an even position starts on one: position
        // 8 is byte 4, while a match at 9 would straddle two bytes and is passed over by searching
        // on from the next digit.
        for (std::size_t p = bytes.find(original); p != std::string::npos; p = bytes.find(original, p + 1))
            if (p % 2 == 0) {
                // `number` counts lines from 1 and `at` counts bytes from 0. With a match at digit
                // 8, `at` is 4 and the message must say bytes 5..130. Setting `number` also ends
                // the outer loop.
                number = i + 1;
                at = p / 2;
                break;
            }
    }
    // The 160 in the message below is the image's size in blocks: 20480 bytes / 128.
    ASSERT_NE(number, 0u) << "no write in the trace carries the image's bytes at " << offset;
    // The frame's bytes from the changed one differ, up to its CRC at the end.
    EXPECT_EQ(message, "the request at line " + std::to_string(number) +
                           " of the trace (sim0) differs: drevik wrote 130 bytes (block " +
                           std::to_string(blocks) + " of 160), the trace has 130 bytes with bytes " +
                           std::to_string(at + 1) + "..130 different");
}

TEST_F(ReplayTest, ARunThatOutlastsItsTraceOrEndsBeforeItDiverges) {
    const std::vector<std::string> lines = Lines(kTraces / "sim-update.jsonl");
    const std::string cut =
        WriteLines("cut.jsonl", std::vector<std::string>(lines.begin(), lines.begin() + 41));
    CliRun run = Replay(cut, {"update", "IMAGE", "--yes"}, (kTraces / "fw-20k.bin").string());
    EXPECT_EQ(run.code, EXIT_TRANSPORT);
    Json doc = Document(run);
    EXPECT_EQ(At(doc, "/error/code"), "replay-diverged");
    EXPECT_TRUE(Contains(At(doc, "/error/message").get<std::string>(), "the trace ends after line 41 (sim0)"))
        << At(doc, "/error/message");

    // list asks for the identification only; the trace goes on with the update.
    run = Replay((kTraces / "sim-update.jsonl").string(), {"list"});
    EXPECT_EQ(run.code, EXIT_TRANSPORT);
    doc = Document(run);
    EXPECT_EQ(At(doc, "/error/code"), "replay-diverged");
    // Where `list` stops is left open, as it depends on how many requests the identification
    // takes; the last line is known from the file.
    const std::regex shape("the run ended at line [0-9]+, the trace goes on to line " +
                           std::to_string(lines.size()) + " \\(sim0\\)");
    EXPECT_TRUE(std::regex_match(At(doc, "/error/message").get<std::string>(), shape))
        << At(doc, "/error/message");
}

// A replay that is itself traced (--trace) still tells where it left its trace: a request that differs, and
// a run that ends before its trace does.
TEST_F(ReplayTest, ATracedReplayStillDiverges) {
    std::ifstream file(kTraces / "fw-20k.bin", std::ios::binary);
    Bytes changed((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    // The same byte as in the test of a changed image; here it is enough that the divergence is
    // still reported.
    changed[6 * 128 + 4] ^= 0x5A;
    CliRun run =
        Replay((kTraces / "sim-update.jsonl").string(),
               {"--trace", Path("changed.jsonl"), "update", "IMAGE", "--yes"}, Write("changed.bin", changed));
    EXPECT_EQ(run.code, EXIT_TRANSPORT) << run.err;
    EXPECT_EQ(At(Document(run), "/error/code"), "replay-diverged");
    EXPECT_TRUE(
        Contains(At(Document(run), "/error/message").get<std::string>(), "differs: drevik wrote 130 bytes"))
        << At(Document(run), "/error/message");

    // The other way to diverge: all requests match, but the run is over before the trace is, which
    // can only be noticed at the end.
    run = Replay((kTraces / "sim-update.jsonl").string(), {"--trace", Path("list.jsonl"), "list"});
    EXPECT_EQ(run.code, EXIT_TRANSPORT) << run.err;
    EXPECT_TRUE(Contains(At(Document(run), "/error/message").get<std::string>(), "the trace goes on to line"))
        << At(Document(run), "/error/message");
}

TEST_F(ReplayTest, AFileThatIsNotATraceIsRefusedWithItsLine) {
    const std::vector<std::string> lines = Lines(kTraces / "sim-list.jsonl");
    const std::string header = lines.at(0);
    const std::string request = lines.at(1);
    // Replaces the first place where `from` stands. If it is not found, the returned text says so,
    // and it ends up in the trace instead of an unchanged line that would replay well.
    auto changed = [](std::string line, const std::string& from, const std::string& to) {
        const std::size_t at = line.find(from);
        return at == std::string::npos ? std::string("not found: ") + from
                                       : line.replace(at, from.size(), to);
    };
    auto with = [&](const std::string& from, const std::string& to) { return changed(request, from, to); };
    // A header whose device recorded a problem: a GPU that was not initialised (transport, exit 5).
    const std::string gpuDown = Lines(kTraces / "i2c-gpu-down.jsonl").at(0);
    // The recorded pair of exit code and error code. The two cases that use it break it in turn: 3
    // with "transport" does not fit that code, and 7 with "busy" is no problem a transport has.
    const std::string problem = R"("problem":{"exit_code":5,"code":"transport")";
    // Each case is a whole file and the start of what must be said about it. The deeply nested
    // line is balanced JSON, so it can only be refused for its depth; "ZZ" keeps the number of
    // digits even, so it can only be refused for not being hex.
    const struct {
        const char* name;
        std::vector<std::string> lines;
        std::string said;
    } cases[] = {
        {"empty", {}, "line 1: the file is empty"},
        {"no header", {request}, "line 1: a trace starts with its header"},
        {"another version",
         {R"({"trace_version": 2, "transports": []})"},
         "line 1: trace_version 2 is not one"},
        {"not JSON", {header, "{\"t_us\": 1,"}, "line 2: not a JSON object"},
        {"a line not an object", {header, request, "[1, 2]"}, "line 3: not a JSON object"},
        {"odd hex", {header, with("\"bytes\": \"", "\"bytes\": \"0")}, "line 2: \"bytes\" has an odd number"},
        {"not hex", {header, with("\"bytes\": \"", "\"bytes\": \"ZZ")}, "line 2: \"bytes\""},
        {"unknown bus", {header, with("\"sim0\"", "\"sim9\"")}, "line 2: the bus \"sim9\" is not a device"},
        {"bad address", {header, with("\"address\": \"0x", "\"address\": \"1x")}, "line 2: \"address\""},
        {"failed without error", {header, with("\"result\": \"ok\"", "\"result\": \"failed\"")}, "line 2: "},
        {"nested", {header, std::string(100, '[') + std::string(100, ']')}, "line 2: nested deeper"},
        {"blank line", {header, "", request}, "line 2: empty"},
        {"problem's exit code not its code's",
         {changed(gpuDown, problem, R"("problem":{"exit_code":3,"code":"transport")")},
         "line 1: \"problem\" has an exit_code other than its code's (5)"},
        {"problem's code not a transport's",
         {changed(gpuDown, problem, R"("problem":{"exit_code":7,"code":"busy")")},
         "line 1: \"problem\" has a code that is not a transport's problem"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string trace = WriteLines("bad.jsonl", c.lines);
        // `list` sends little, so the refusal has to come from reading the whole file and not from
        // reaching the bad line in a replay.
        const CliRun run = Replay(trace, {"list"});
        EXPECT_EQ(run.code, EXIT_USAGE);
        EXPECT_EQ(At(Document(run), "/error/code"), "usage");
        EXPECT_TRUE(Contains(run.err, "the trace " + trace + " is not a trace drevik can replay: " + c.said))
            << run.err;
    }
}

TEST_F(ReplayTest, WhatDoesNotGoWithAReplayIsAUsageError) {
    const std::string trace = (kTraces / "sim-list.jsonl").string();
    // Each line is a valid trace with one thing that a replay rules out: a verb, a choice of
    // transport, an option of the simulation, a log or a way of reading.
    const std::vector<std::vector<std::string>> lines{
        {"--replay", trace, "doctor"},
        {"--replay", trace, "--transport", "sim", "list"},
        {"--replay", trace, "--sim-fault", "refuse-block:3", "list"},
        {"--replay", trace, "--sim-time", "virtual", "list"},
        {"--replay", trace, "info", "--log", "log.txt"},
        {"--replay", trace, "--i2c-reads", "split", "list"},
    };
    for (const auto& args : lines) {
        // The third word tells the cases apart, except where it is the verb `info`, whose `--log`
        // is the point.
        SCOPED_TRACE(args[2]);
        const CliRun run = Run(args);
        EXPECT_EQ(run.code, EXIT_USAGE) << run.err;
        EXPECT_TRUE(Contains(run.err, "replay")) << run.err;
    }
}

TEST_F(ReplayTest, ARecordedRunThatWaitedLessThanTheFloorIsWarnedOf) {
    // The same run with every time halved: it waited half of what the protocol asks.
    std::vector<std::string> lines = Lines(kTraces / "sim-update.jsonl");
    // Starts at 1 because the header has no time to halve.
    for (std::size_t i = 1; i < lines.size(); ++i) {
        Json line = Json::parse(lines[i]);
        // Halving each time halves the waits between requests too, to within a microsecond of
        // rounding: 1000 and 5001 become 500 and 2500.
        line["t_us"] = line.at("t_us").get<std::uint64_t>() / 2;
        lines[i] = line.dump();
    }
    const CliRun run = Replay(WriteLines("fast.jsonl", lines), {"update", "IMAGE", "--yes"},
                              (kTraces / "fw-20k.bin").string());
    // The requests and their bytes are untouched, so the replay still succeeds; times that are too
    // short give a warning and not a divergence.
    EXPECT_EQ(run.code, EXIT_OK) << run.err;
    const Json warnings = At(Document(run), "/warnings");
    // One warning for the device, not one for each short wait; fatal, as the first is read next.
    ASSERT_EQ(warnings.size(), 1u) << warnings;
    EXPECT_TRUE(Contains(warnings[0], "the trace's run on sim0 waited")) << warnings;
    EXPECT_TRUE(Contains(run.err, "drevik: warning: the trace's run on sim0 waited")) << run.err;
}

}  // namespace
}  // namespace cli_test
