// The machine's history of updates on simulated cards, in virtual time: the lines each kind of run leaves
// (success, a refused block, a stop by Ctrl-C, a crash between start and end, two programs at once, several
// cards), a cut line, a history that cannot be written, the interrupted update that list and info name,
// `history` and its choices, and `changed`.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include "cli/history.h"
#include "cli_fixture.h"

namespace cli_test {
namespace {

// A run that dies at a block boundary, as a process killed or a machine that lost power: the process
// ends at once, with nothing written after.
class CrashingInterrupts final : public InterruptSource {
  public:
    // `question` counts from 1: with 110, the first 109 questions are answered 0 and the 110th
    // ends the process inside the call.
    explicit CrashingInterrupts(int question) : m_question(question) {}
    void Arm(const std::string&) override {}
    void Disarm() override {}
    // The program asks this whenever it may stop, which makes it a hook for dying at a repeatable
    // point of a run, with no signal or timing involved.
    int Presses() const override {
        // `_exit` runs no destructors or exit handlers, so the program gets no chance to write its
        // end line on the way out. 137 is 128 + 9, the shell's code for a killed process, but here
        // it is an ordinary exit status, so Wait returns it as it is.
        if (++m_asked >= m_question) ::_exit(137);
        return 0;
    }

  private:
    int m_question;
    // Mutable because Presses is const in the interface and still has to count.
    mutable int m_asked = 0;
};

// Every test starts with one image on disk and its hash at hand; the history lines are then
// compared with both.
class HistoryTest : public CliTest {
  protected:
    void SetUp() override {
        CliTest::SetUp();
        m_image = Image(kImageSize);
        m_path = Write("fw.bin", m_image);
        // The hash comes from the program's own dry run, so the image file has to be written
        // first. A dry run leaves no history, so the tests still start without one.
        m_sha256 = Document(Sim({"update", m_path, "--dry-run", "--json"})).at("/image/sha256"_json_pointer);
    }

    // The history's lines, each parsed (a line that is not JSON fails the test).
    std::vector<Json> Lines(const std::string& name = "history.jsonl") const {
        std::vector<Json> lines;
        // A missing file only leaves the stream in a failed state: the loop does not run and the
        // result is empty, which the callers' checks of the line count then catch.
        std::ifstream in(Path(name));
        std::string line;
        while (std::getline(in, line)) {
            // The last argument turns exceptions off: a bad line becomes a discarded value, which
            // the next check reports together with its text.
            lines.push_back(Json::parse(line, nullptr, false));
            EXPECT_FALSE(lines.back().is_discarded()) << "not JSON: " << line;
        }
        return lines;
    }

    // A child process that runs `args` on the simulated card with `console`'s interrupts, and its exit code.
    int InChild(const std::vector<std::string>& args, InterruptSource* interrupts) const {
        // What comes back is the child's pid, straight after the fork, and Wait turns it into an
        // exit code. Two children can therefore run at the same time.
        const pid_t child = ::fork();
        if (child == 0) {
            // From here to `_exit` the code runs in the child. `interrupts` points at the child's
            // own copy of the object, so its counting does not show in the parent. The child must
            // leave by `_exit`, or it would return into the test and run the remaining tests a
            // second time.
            TestConsole console;
            std::vector<std::string> line = args;
            // The command line is expected with the program's name in front, as in argv.
            line.insert(line.begin(), "drevik");
            Console handed{console.in, console.out, console.err,
                           false,      false,       interrupts != nullptr ? *interrupts : console.interrupts};
            ::_exit(RunCommandLine(line, handed));
        }
        return child;
    }
    // Blocks until the child has ended. It must be called once for each pid, as a second waitpid
    // on the same child finds nothing.
    static int Wait(pid_t child) {
        int status = 0;
        ::waitpid(child, &status, 0);
        // A child ended by a signal has no exit status; -1 matches none of the codes the tests
        // expect, so a real crash fails the test.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    // The flash file is the caller's choice while the history file is fixed, so runs on different
    // cards meet in one history. These are options that go before the verb, which the caller
    // appends.
    std::vector<std::string> SimArgs(const std::string& flash) const {
        return {"--transport", "sim",       "--sim-time", "virtual",
                "--sim-flash", Path(flash), "--history",  Path("history.jsonl")};
    }

    Bytes m_image;
    std::string m_path;
    std::string m_sha256;
};

// What every run's pair of lines holds, whatever its end.
void ExpectAPair(const Json& start, const Json& end, const std::string& image, const std::string& sha256) {
    // The defaults of `value` are chosen to fail: a missing key gives "", which is neither event.
    EXPECT_EQ(start.value("event", ""), "start");
    EXPECT_EQ(end.value("event", ""), "end");
    // Different defaults, "a" and "b", keep two lines that both lack a run id from comparing
    // equal.
    EXPECT_EQ(start.value("run_id", "a"), end.value("run_id", "b"));
    EXPECT_EQ(start.value("history_version", 0), 1);
    EXPECT_TRUE(Contains(start.value("tool_version", ""), "drevik "));
    // The end line repeats the device, the state before and the image, so each line can be read
    // without its partner. `at` throws on a missing field, which fails the test.
    for (const Json* line : {&start, &end}) {
        EXPECT_EQ(line->at("/device/id"_json_pointer), "sim0");
        EXPECT_EQ(line->at("/device/transport"_json_pointer), "sim");
        EXPECT_EQ(line->at("/device/gpu_index"_json_pointer), 0);
        EXPECT_EQ(line->at("/before/text"_json_pointer), DEVICE_TYPE);
        EXPECT_EQ(line->at("/image/path"_json_pointer), image);
        EXPECT_EQ(line->at("/image/size"_json_pointer), kImageSize);
        EXPECT_EQ(line->at("/image/sha256"_json_pointer), sha256);
    }
    EXPECT_FALSE(start.contains("result")) << "a start says nothing of the end";
}

TEST_F(HistoryTest, EachKindOfRunLeavesAStartAndAnEnd) {
    // Each case gives the options, the key presses and what both the history and the report must
    // then say.
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::vector<int> presses;  // Ctrl-C, as ScriptedInterrupts counts
        int exitCode;
        const char* result;
        bool changed;
        Json error;  // the end's error fields that say why; null on success
        const char* after;
    };
    const Case cases[] = {
        {"success", {}, {}, EXIT_OK, "success", true, nullptr, "application"},
        {"a refused block",
         {"--sim-fault", "refuse-block:3"},
         {},
         EXIT_UPDATE_FAILED,
         "failed",
         true,
         {{"code", "update-failed"}, {"cause", "refused"}, {"phase", "program"}, {"block", 3}},
         "bootloader"},
        {"stopped by Ctrl-C in the program pass",
         {},
         {50, 110},
         EXIT_INTERRUPTED,
         "error",
         true,
         {{"code", "interrupted"}, {"cause", "stopped"}, {"phase", "program"}},
         nullptr},
        // The boot entry asks twice whether to stop; the third question comes before the erase is sent.
        {"stopped before the erase",
         {},
         {0, 2},
         EXIT_INTERRUPTED,
         "error",
         false,
         {{"code", "interrupted"}, {"cause", "stopped"}, {"phase", "erase"}},
         nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The case before left two lines of history and a card that may be half programmed; both
        // files go, so each case starts from the same state. The error code keeps a failed removal
        // from throwing.
        std::error_code ec;
        fs::remove(Path("history.jsonl"), ec);
        fs::remove(Path("flash.bin"), ec);
        TestConsole console;
        console.interrupts.PressAfter(c.presses);
        std::vector<std::string> args = c.args;
        for (const char* word : {"update", "--yes", "--json"}) args.push_back(word);
        // The image goes in two places before the end, right behind the verb: `--sim-fault
        // refuse-block:3 update --yes --json` becomes `--sim-fault refuse-block:3 update fw.bin
        // --yes --json`.
        args.insert(args.end() - 2, m_path);
        const CliRun run = Sim(args, console);
        ASSERT_EQ(run.code, c.exitCode) << run.err;
        const Json doc = Document(run);
        // The default is the opposite of what is expected, so a report without the field fails
        // instead of passing by luck.
        EXPECT_EQ(doc.value("changed", !c.changed), c.changed);

        const std::vector<Json> lines = Lines();
        // Fatal, because the two lines are indexed next.
        ASSERT_EQ(lines.size(), 2u);
        ExpectAPair(lines[0], lines[1], m_path, m_sha256);
        const Json& end = lines[1];
        EXPECT_EQ(end.value("result", ""), c.result);
        EXPECT_EQ(end.value("exit_code", -1), c.exitCode);
        EXPECT_EQ(end.value("changed", !c.changed), c.changed);
        EXPECT_EQ(end["duration_ms"], doc["duration_ms"]) << "the report's duration";
        // A null `after` in the table means that the end line must hold null there: after a stop
        // by Ctrl-C the history does not claim to know what the card runs.
        if (c.after == nullptr)
            EXPECT_TRUE(end["after"].is_null());
        else
            EXPECT_EQ(end.at("/after/answered_by"_json_pointer), c.after);
        if (c.error.is_null()) {
            EXPECT_TRUE(end["error"].is_null());
        } else {
            // Only the fields the table lists are compared here, which pins down the cause; the
            // check after it then holds the whole error against the report's.
            for (const auto& [key, value] : c.error.items()) EXPECT_EQ(end["error"][key], value) << key;
            EXPECT_EQ(end["error"], doc["error"]) << "the report's error, whole";
        }
    }
}

TEST_F(HistoryTest, OnlyAnUpdateThatRunsWritesIt) {
    // A trace to replay, recorded with no history.
    ASSERT_EQ(Sim({"--no-history", "--trace", Path("t.jsonl"), "update", m_path, "--yes"}).code, EXIT_OK);
    // The update above succeeded, so a missing file here is the option's doing and not that of a
    // failed run.
    EXPECT_FALSE(fs::exists(Path("history.jsonl"))) << "--no-history";
    const std::vector<std::vector<std::string>> runs{
        {"update", m_path, "--dry-run"},
        {"list"},
        {"info"},
        {"doctor"},
        {"update", m_path},  // no terminal and no --yes: nothing sent
    };
    // An empty file counts as not written: what matters is that no line was added. The test for
    // existence comes first because `file_size` throws when there is no file.
    const auto written = [&] {
        return fs::exists(Path("history.jsonl")) && fs::file_size(Path("history.jsonl")) > 0;
    };
    for (const auto& args : runs) {
        SCOPED_TRACE(args.front() + " " + args.back());
        // The exit code is left unchecked, since some of these runs are refused; only the history
        // matters here.
        Sim(args);
        EXPECT_FALSE(written());
    }
    // The replay succeeds as an update and is given a history file by name, and still must not add
    // to it.
    const CliRun replayed =
        Run({"--replay", Path("t.jsonl"), "--history", Path("history.jsonl"), "update", m_path, "--yes"});
    EXPECT_EQ(replayed.code, EXIT_OK) << replayed.err;
    EXPECT_FALSE(written()) << "a replay is another machine's run";
}

TEST_F(HistoryTest, FourCardsOneRefusingABlockLeaveEightLinesShownAsThreeUpdatedAndOneFailed) {
    // The prefix `sim2:` aims the fault at one card of the four; the other three must finish.
    const CliRun run = Sim({"--sim-devices", "4", "--sim-fault", "sim2:refuse-block:3", "update", m_path,
                            "--all", "--yes", "--json"});
    ASSERT_EQ(run.code, EXIT_SOME_FAILED) << run.err;
    const Json doc = Document(run);
    EXPECT_EQ(doc.value("changed", false), true);
    // This includes sim2: its flash had already been changed when block 3 was refused, so
    // `changed` says nothing about success.
    for (const Json& d : doc["devices"]) EXPECT_EQ(d.value("changed", false), true);

    const std::vector<Json> lines = Lines();
    ASSERT_EQ(lines.size(), 8u);
    // Grouping by run id makes the check independent of how the lines of different cards are mixed
    // in the file. Within a group the file's order is kept, so the start has to come first.
    std::map<std::string, std::vector<Json>> byRun;
    for (const Json& line : lines) byRun[line.value("run_id", "")].push_back(line);
    ASSERT_EQ(byRun.size(), 4u) << "a run id each";
    for (const auto& [id, pair] : byRun) {
        ASSERT_EQ(pair.size(), 2u) << id;
        EXPECT_EQ(pair[0].value("event", ""), "start") << "a start before its end";
        EXPECT_EQ(pair[1].value("result", ""),
                  pair[0].at("/device/id"_json_pointer) == "sim2" ? "failed" : "success");
    }

    // Reading the history takes no transport options, as no card is asked.
    const CliRun shown = Run({"--history", Path("history.jsonl"), "history"});
    EXPECT_EQ(shown.code, EXIT_OK) << shown.err;
    EXPECT_TRUE(Contains(shown.out, "4 runs: 3 updated, 1 failed")) << shown.out;
    std::istringstream table(shown.out);
    std::string header;
    std::getline(table, header);
    // The text before DEVICE must begin with TIME, which makes TIME the first column; the other
    // columns are only checked for being there.
    EXPECT_EQ(header.substr(0, header.find("DEVICE")).find("TIME"), 0u) << header;
    for (const char* column : {"DEVICE", "IMAGE", "BEFORE -> AFTER", "RESULT", "DURATION"})
        EXPECT_TRUE(Contains(header, column)) << header;
    std::string row;
    int rows = 0;
    // The rows end at the first line that does not name the image, so the summary below the table
    // is not taken for a row.
    while (std::getline(table, row) && Contains(row, "fw.bin")) {
        ++rows;
        EXPECT_TRUE(Contains(row, "0x92 N3070-LED-CTRL V2.4 -> ")) << row;
        // The refused card is left in its boot loader, and its row must show that identity right
        // before `failed`.
        EXPECT_TRUE(
            Contains(row, Contains(row, "sim2") ? "Device type:N3070-LED-BOOT V1.0  failed" : "  updated"))
            << row;
    }
    // Without this count a table with no rows would pass, as the loop's checks would never run.
    EXPECT_EQ(rows, 4);

    // --device and --last choose among them, newest first.
    const Json one =
        Document(Run({"--history", Path("history.jsonl"), "history", "--device", "sim2", "--json"}));
    ASSERT_EQ(one["runs"].size(), 1u);
    EXPECT_EQ(one.at("/runs/0/outcome"_json_pointer), "failed");
    EXPECT_EQ(one.at("/runs/0/end/error/block"_json_pointer), 3);
    const Json last = Document(Run({"--history", Path("history.jsonl"), "history", "--last", "2", "--json"}));
    EXPECT_EQ(last["runs"].size(), 2u);
}

TEST_F(HistoryTest, ACrashBetweenStartAndEndIsNamedByListAndInfoUntilAnUpdateEnds) {
    // The process dies in the program pass, at its 110th question whether to stop.
    CrashingInterrupts crash(110);
    std::vector<std::string> args = SimArgs("flash.bin");
    for (const std::string& word : {std::string("update"), m_path, std::string("--yes")})
        args.push_back(word);
    // The crash object is handed to the child, which dies in the middle of programming. The parent
    // goes on with the flash file and the history the child left behind.
    EXPECT_EQ(Wait(InChild(args, &crash)), 137);

    const std::vector<Json> lines = Lines();
    ASSERT_EQ(lines.size(), 1u) << "a start without an end";
    EXPECT_EQ(lines[0].value("event", ""), "start");

    // The expected text is built from the start line itself, with its time turned into local time,
    // and compared whole below, so a further warning on stderr would fail the test too.
    const std::string named = "drevik: sim0: an update of this card to " + m_path + " (sha256 " + m_sha256 +
                              ") started on " + LocalTimeText(lines[0].value("time", "")) +
                              " did not end; run `drevik update " + m_path + "` to finish it\n";
    const CliRun listed = Sim({"list"});
    EXPECT_EQ(listed.code, EXIT_OK);
    // The card had been erased but not fully written, so it answers as a boot loader.
    EXPECT_TRUE(Contains(listed.out, "0x90 bootloader")) << listed.out;
    EXPECT_EQ(listed.err, named);
    const CliRun info = Sim({"info"});
    EXPECT_EQ(info.err, named);

    const Json doc = Document(Sim({"list", "--json"}));
    const Json interrupted = At(doc, "/devices/0/interrupted_update");
    // The defaults differ here as well, so a field missing on both sides does not pass as equal.
    EXPECT_EQ(interrupted.value("run_id", ""), lines[0].value("run_id", "x"));
    EXPECT_EQ(interrupted.value("started", ""), lines[0].value("time", "x"));
    EXPECT_EQ(interrupted["image"], lines[0]["image"]);
    // `info` has one device and `list` an array of them, but both must give the same object.
    EXPECT_EQ(At(Document(Sim({"info", "--json"})), "/device/interrupted_update"), interrupted);

    const CliRun shown = Run({"--history", Path("history.jsonl"), "history"});
    // There is no end line to take the result from, so the column after the arrow holds a dash.
    EXPECT_TRUE(Contains(shown.out, "0x92 N3070-LED-CTRL V2.4 -> -  interrupted")) << shown.out;
    EXPECT_TRUE(Contains(shown.out, "1 run: 1 interrupted")) << shown.out;

    // Another card's history says nothing of this one; --no-history reads none.
    EXPECT_EQ(Sim({"--no-history", "list"}).err, "");
    // The update the user is told to run ends it.
    ASSERT_EQ(Sim({"update", m_path, "--yes", "-q"}).code, EXIT_OK);
    EXPECT_EQ(Sim({"list"}).err, "");
    // The key must be gone, not merely null, once an update has ended.
    EXPECT_FALSE(At(Document(Sim({"list", "--json"})), "/devices/0").contains("interrupted_update"));
}

TEST_F(HistoryTest, TwoProgramsUpdatingTwoCardsAtOnceShareTheFile) {
    std::vector<pid_t> children;
    // Each program has a card of its own and only the history is shared, so what is tested is two
    // processes appending to one file.
    for (const char* flash : {"card-a.bin", "card-b.bin"}) {
        std::vector<std::string> args = SimArgs(flash);
        for (const std::string& word :
             {std::string("update"), m_path, std::string("--yes"), std::string("-q")})
            args.push_back(word);
        children.push_back(InChild(args, nullptr));
    }
    // Both children must have ended before the file is read, or an end line could still be on its
    // way.
    for (pid_t child : children) EXPECT_EQ(Wait(child), EXIT_OK);

    const std::vector<Json> lines = Lines();
    ASSERT_EQ(lines.size(), 4u);
    std::map<std::string, std::vector<std::string>> events;
    for (const Json& line : lines) events[line.value("run_id", "")].push_back(line.value("event", ""));
    ASSERT_EQ(events.size(), 2u);
    // Four lines that parse, in two groups of start and end, show that neither program cut into or
    // overwrote a line of the other.
    for (const auto& [id, seen] : events) EXPECT_EQ(seen, (std::vector<std::string>{"start", "end"})) << id;
}

TEST_F(HistoryTest, ACutLineIsSkippedWithAWarningAndWhatFollowsStillCounts) {
    ASSERT_EQ(Sim({"update", m_path, "--yes", "-q"}).code, EXIT_OK);
    std::vector<Json> lines = Lines();
    ASSERT_EQ(lines.size(), 2u);
    // A crash cut the next start line short, and a stray line came before it.
    std::string whole;
    // `whole` is the first run's start line, without its newline.
    std::getline(std::ifstream(Path("history.jsonl")), whole);
    {
        // The block closes the stream, so these bytes are in the file before the next update opens
        // it.
        std::ofstream out(Path("history.jsonl"), std::ios::app | std::ios::binary);
        out << "not a history line\n" << whole.substr(0, whole.size() / 2);
    }
    // This run has to begin a new line before it writes its start; appended directly, the start
    // would join the half line and be lost with it.
    ASSERT_EQ(Sim({"update", m_path, "--yes", "-q"}).code, EXIT_OK);

    const CliRun shown = Run({"--history", Path("history.jsonl"), "history", "--json"});
    EXPECT_EQ(shown.code, EXIT_OK);
    const std::string stray =
        "line 3 of the history " + Path("history.jsonl") + " is not a history line; it is skipped";
    const std::string cut =
        "line 4 of the history " + Path("history.jsonl") + " was cut short; it is skipped";
    EXPECT_EQ(shown.err, "drevik: warning: " + stray + "\ndrevik: warning: " + cut + "\n");
    const Json doc = Document(shown);
    // With two strings in the braces the JSON library builds an array, so this compares the
    // warnings and their order.
    EXPECT_EQ(doc["warnings"], (Json{stray, cut}));
    ASSERT_EQ(doc["runs"].size(), 2u) << "the run after the cut line counts";
    for (const Json& run : doc["runs"]) EXPECT_EQ(run.value("outcome", ""), "updated");
    // The cut line kept its place: the new lines began on a line of their own.
    std::ifstream in(Path("history.jsonl"));
    // Read as plain text, because Lines fails the test on anything that is not JSON.
    std::string line;
    std::vector<std::string> texts;
    while (std::getline(in, line)) texts.push_back(line);
    // Two lines of the first run, the stray one, the cut one and two of the second run.
    ASSERT_EQ(texts.size(), 6u);
    EXPECT_EQ(texts[3], whole.substr(0, whole.size() / 2));

    // list reads it too, and says so.
    EXPECT_TRUE(Contains(Sim({"list"}).err, "drevik: warning: " + cut)) << "list";
}

TEST_F(HistoryTest, AHistoryFileThatCannotBeWrittenIsAUsageErrorBeforeAnythingIsSent) {
    fs::create_directory(Path("a-folder"));
    // Two ways of failing to open the file: its folder does not exist, or the path is itself a
    // folder.
    for (const std::string& file : {Path("no-such-folder/history.jsonl"), Path("a-folder")}) {
        SCOPED_TRACE(file);
        const CliRun run = Sim({"--history", file, "update", m_path, "--yes", "--json"});
        EXPECT_EQ(run.code, EXIT_USAGE);
        const Json doc = Document(run);
        EXPECT_EQ(At(doc, "/error/code"), "usage");
        // The message ends in a colon and a reason; the reason's wording is left open.
        EXPECT_TRUE(
            Contains(At(doc, "/error/message").get<std::string>(), "cannot write the history " + file + ": "))
            << doc.dump();
        EXPECT_TRUE(Contains(run.err, "nothing was sent")) << run.err;
        EXPECT_FALSE(fs::exists(Path("trace.txt"))) << "not even the identification";
    }
    // The two options contradict each other and are refused even for `list`, which only reads the
    // history.
    EXPECT_EQ(Sim({"--history", Path("h.jsonl"), "--no-history", "list"}).code, EXIT_USAGE);
}

TEST_F(HistoryTest, TheDefaultPlaceFollowsRootAndTheXdgRules) {
    struct Case {
        bool root;
        const char* xdg;
        const char* home;
        const char* path;
    };
    // Root's place ignores both variables. Otherwise an absolute XDG value wins; unset, empty and
    // relative ones fall back to the home folder. With no home either, the path is empty.
    const Case cases[] = {
        {true, "/x/state", "/home/u", "/var/lib/drevik/history.jsonl"},
        {false, "/x/state", "/home/u", "/x/state/drevik/history.jsonl"},
        {false, nullptr, "/home/u", "/home/u/.local/state/drevik/history.jsonl"},
        {false, "", "/home/u", "/home/u/.local/state/drevik/history.jsonl"},
        {false, "relative/state", "/home/u", "/home/u/.local/state/drevik/history.jsonl"},
        {false, nullptr, nullptr, ""},
    };
    // The values are passed in, so the test need not touch the real environment or run as root.
    // Null pointers are replaced in the message because streaming one is undefined.
    for (const Case& c : cases)
        EXPECT_EQ(PosixHistoryPath(c.root, c.xdg, c.home), c.path)
            << c.root << " " << (c.xdg ? c.xdg : "(unset)") << " " << (c.home ? c.home : "(unset)");
}

TEST_F(HistoryTest, ClearAsksOnATerminalAndNeedsYesWithoutOne) {
    ASSERT_EQ(Sim({"update", m_path, "--yes", "-q"}).code, EXIT_OK);
    const std::uintmax_t size = fs::file_size(Path("history.jsonl"));
    const std::vector<std::string> clear{"--history", Path("history.jsonl"), "history", "--clear"};

    // The default console is no terminal, so there is nobody to ask and the command is refused.
    const CliRun refused = Run(clear);
    EXPECT_EQ(refused.code, EXIT_USAGE);
    EXPECT_TRUE(Contains(refused.err, "add --yes")) << refused.err;
    TestConsole no;
    no.inIsTerminal = true;
    no.in.str("n\n");
    const CliRun declined = Run(clear, no);
    EXPECT_EQ(declined.code, EXIT_INTERRUPTED);
    // The count in the question comes from the file, which holds the one update made above.
    EXPECT_TRUE(Contains(declined.err, "Clear the history " + Path("history.jsonl") + " (1 runs)?"))
        << declined.err;
    EXPECT_EQ(fs::file_size(Path("history.jsonl")), size) << "unchanged";

    // A fresh console, as the other one's input has been used up.
    TestConsole yes;
    yes.inIsTerminal = true;
    yes.in.str("y\n");
    EXPECT_EQ(Run(clear, yes).code, EXIT_OK);
    // The file is emptied, not removed: `file_size` would throw if it were gone.
    EXPECT_EQ(fs::file_size(Path("history.jsonl")), 0u);
    // Records a run again, so that clearing with `--yes` has something to clear.
    ASSERT_EQ(Sim({"update", m_path, "--yes", "-q"}).code, EXIT_OK);
    std::vector<std::string> withYes = clear;
    withYes.push_back("--yes");
    EXPECT_EQ(Run(withYes).code, EXIT_OK);
    EXPECT_EQ(fs::file_size(Path("history.jsonl")), 0u);
    EXPECT_EQ(Run({"--history", Path("history.jsonl"), "history"}).out,
              "no update is recorded in " + Path("history.jsonl") + "\n");
}

}  // namespace
}  // namespace cli_test
