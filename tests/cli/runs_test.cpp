// The verbs on the simulated controller, in virtual time: what each prints, answers and sends, and what it
// leaves in the controller's flash.
#include <algorithm>

#include "cli_fixture.h"

namespace cli_test {
namespace {

// The version log's record as the dialog program writes it: byte-order mark, the text in UTF-16LE, CR LF.
Bytes LogRecord(const std::string& ascii) {
    // Each character becomes its own byte followed by a zero byte, which is UTF-16LE only for
    // characters below 0x80. "A" gives FF FE 41 00 0D 00 0A 00, so a record is twice the text's
    // length plus six bytes.
    Bytes record{0xFF, 0xFE};
    for (char c : ascii) record.insert(record.end(), {static_cast<std::uint8_t>(c), 0x00});
    record.insert(record.end(), {0x0D, 0x00, 0x0A, 0x00});
    return record;
}

// One Intel HEX data record at `address`.
std::string HexRecord(std::uint16_t address, const Bytes& data) {
    // The fields are length, address high byte, address low byte and record type 0, in that order.
    // The length is a single byte, so `data` must not exceed 255 bytes; the caller here passes at
    // most 32.
    Bytes fields{static_cast<std::uint8_t>(data.size()), static_cast<std::uint8_t>(address >> 8),
                 static_cast<std::uint8_t>(address & 0xFF), 0x00};
    fields.insert(fields.end(), data.begin(), data.end());
    unsigned sum = 0;
    for (std::uint8_t b : fields) sum += b;
    // The checksum makes all bytes of the record add up to zero modulo 256. A sum of 0x01 gives
    // 0xFF; a sum whose low byte is already zero gives 0x100, which the cast brings back to 0x00.
    fields.push_back(static_cast<std::uint8_t>(0x100 - (sum & 0xFF)));
    std::string line = ":";
    // Two hex digits and the terminating zero that snprintf writes.
    char pair[3];
    for (std::uint8_t b : fields) {
        std::snprintf(pair, sizeof pair, "%02X", b);
        line += pair;
    }
    return line + "\r\n";
}

// Keeps the order of the document, so a caller can check the sequence of the phases and not just
// their presence. A document without phases gives an empty list, and a phase without a name gives
// an empty string, so either shows up as a mismatch instead of an exception.
std::vector<std::string> PhaseNames(const Json& doc) {
    std::vector<std::string> names;
    for (const Json& phase : doc.value("phases", Json::array())) names.push_back(phase.value("name", ""));
    return names;
}

// --- identification: list and info ---------------------------------------------------------------------

struct StateCase {
    const char* state;
    // Expected from both list and info when run without --json.
    int exitCode;
    const char* address;  // null: nobody answered
    const char* answeredBy;
    const char* text;
    // Differs from `text` for the bootloader, whose answer is longer than the device type reported
    // from it. Null for the absent controller, where it is not read.
    const char* deviceType;  // the identity behind the text
};

// Runs both verbs in both output forms against each state, so the text a person reads and the JSON
// document are held to the same table row.
TEST_F(CliTest, ListAndInfoTellWhoAnswers) {
    const StateCase cases[] = {
        {"application", EXIT_OK, "0x92", "application", DEVICE_TYPE, DEVICE_TYPE},
        {"bootloader", EXIT_OK, "0x90", "bootloader", BOOTLOADER_TEXT, BOOTLOADER_TYPE},
        {"absent", EXIT_NO_DEVICE, nullptr, "none", "", nullptr},
    };
    for (const StateCase& c : cases) {
        SCOPED_TRACE(c.state);
        fs::remove(Path("flash.bin"));  // a fresh controller: the state decides, not a flash left behind
        const CliRun list = Sim({"--sim-state", c.state, "list"});
        EXPECT_EQ(list.code, c.exitCode);
        // Checked right after the first run, because the trace describes the latest run and the
        // next Sim call would replace what is being tested here.
        ExpectOnlyIdentification();
        const CliRun listJson = Sim({"--sim-state", c.state, "list", "--json"});
        const Json doc = Document(listJson);
        const CliRun info = Sim({"--sim-state", c.state, "info"});
        EXPECT_EQ(info.code, c.exitCode);
        const CliRun infoJson = Sim({"--sim-state", c.state, "info", "--json"});
        const Json infoDoc = Document(infoJson);

        // With nobody there, standard output stays empty and the explanation goes to standard
        // error. The JSON of list still carries a device array, empty rather than missing.
        if (c.address == nullptr) {
            EXPECT_EQ(list.out, "");
            EXPECT_TRUE(Contains(
                list.err, "sim0 (simulated controller, GPU 0 port 1): nothing answered at 0x92 or 0x90"))
                << list.err;
            EXPECT_TRUE(Contains(list.err, "drevik: no controller found")) << list.err;
            EXPECT_EQ(At(doc, "/devices"), Json::array());
            EXPECT_EQ(At(doc, "/error/code"), "no-device");
            EXPECT_EQ(info.out, "");
            EXPECT_EQ(At(infoDoc, "/error/code"), "no-device");
            // Must skip the rest: the checks below build a std::string from `c.address`, which is
            // undefined for a null pointer.
            continue;
        }
        // The table's row for the controller: its id first (what --device takes), then who answered.
        EXPECT_TRUE(Contains(list.out, "DEVICE")) << list.out;
        // The leading newline ties the id to the start of a row below the header, and the trailing
        // space makes sure the id ends there.
        EXPECT_TRUE(Contains(list.out, "\nsim0 ")) << list.out;
        EXPECT_TRUE(Contains(list.out, std::string(c.address) + " " + c.answeredBy)) << list.out;
        EXPECT_TRUE(Contains(list.out, c.text)) << list.out;
        EXPECT_EQ(list.err, "");
        // An assertion, since the checks below index the first device. A failure here leaves the
        // whole test, so the remaining states are not tried.
        ASSERT_EQ(At(doc, "/devices").size(), 1u);
        EXPECT_EQ(At(doc, "/devices/0/id"), "sim0");
        // Compares the object as a whole, so a missing or an additional key fails too; `region`
        // has to be present and null.
        EXPECT_EQ(At(doc, "/devices/0/identification"), (Json{{"address", c.address},
                                                              {"answered_by", c.answeredBy},
                                                              {"text", c.text},
                                                              {"device_type", c.deviceType},
                                                              {"region", nullptr}}));

        EXPECT_EQ(info.out, std::string(c.text) + "\n");
        EXPECT_EQ(infoDoc.value("result", ""), "success");
        EXPECT_EQ(At(infoDoc, "/device/identification/address"), c.address);
    }
}

TEST_F(CliTest, NvapiThatDoesNotStartIsATransportError) {
    const std::string scenario = WriteText("scenario.txt", "nvapi=0\n");
    for (const char* verb : {"list", "info"}) {
        const CliRun run = Sim({"--sim-scenario", scenario, verb, "--json"});
        // The failure is reported twice even with --json: as a code in the document and as a
        // readable message on standard error.
        EXPECT_EQ(run.code, EXIT_TRANSPORT) << verb;
        EXPECT_EQ(At(Document(run), "/error/code"), "transport") << verb;
        EXPECT_TRUE(Contains(run.err, "did not initialise")) << run.err;
    }
}

TEST_F(CliTest, DeviceOnATransportThatCannotBeUsedIsATransportError) {
    const std::string scenario = WriteText("scenario.txt", "nvapi=0\n");
    // Naming a device must not change the diagnosis: the answer is still that the transport
    // failed, not that sim0 does not exist.
    const CliRun run = Sim({"--sim-scenario", scenario, "--device", "sim0", "info", "--json"});
    EXPECT_EQ(run.code, EXIT_TRANSPORT);
    EXPECT_EQ(At(Document(run), "/error/code"), "transport");
}

TEST_F(CliTest, StateBootloaderHoldsWithAFlashFileLeftBehind) {
    ASSERT_EQ(Sim({"list"}).code, EXIT_OK);  // leaves a flash file that holds an application
    // The flash file is deliberately not removed before this run, unlike in the tests above, so
    // the requested state has to win over the application stored in it.
    const CliRun run = Sim({"--sim-state", "bootloader", "info"});
    EXPECT_EQ(run.out, std::string(BOOTLOADER_TEXT) + "\n");
}

TEST_F(CliTest, InfoLogAppendsOneVersionLogRecordPerRun) {
    // Three bytes without a byte-order mark or line end: the verb must append to whatever is
    // there, neither truncating nor converting it.
    const Bytes earlier{'o', 'l', 'd'};
    const std::string log = Write("FwVersionLog.txt", earlier);
    const CliRun first = Sim({"info", "--log", log});
    EXPECT_EQ(first.code, EXIT_OK);
    EXPECT_EQ(first.out, std::string(DEVICE_TYPE) + "\n");
    fs::remove(Path("flash.bin"));
    const CliRun second = Sim({"--sim-state", "bootloader", "info", "--log", log, "--json"});
    EXPECT_EQ(second.code, EXIT_OK);
    EXPECT_EQ(Document(second).value("log", ""), log);

    // Every record brings its own byte-order mark, so the file holds one per run. For the
    // bootloader the full answer is logged, not just the device type.
    Bytes expected = earlier;
    for (const Bytes& record : {LogRecord(DEVICE_TYPE), LogRecord(BOOTLOADER_TEXT)})
        expected.insert(expected.end(), record.begin(), record.end());
    EXPECT_EQ(Read("FwVersionLog.txt"), expected);
}

// --- update ----------------------------------------------------------------------------------------------

TEST_F(CliTest, UpdateWritesTheImageAndReportsIt) {
    const Bytes image = Image(1000);
    const std::string path = Write("fw.bin", image);
    const CliRun run = Sim({"update", path, "--yes", "--json"});
    ASSERT_EQ(run.code, EXIT_OK) << run.err;

    const Bytes flash = Read("flash.bin");
    // Guards the iterator arithmetic below, which reaches up to APP_AREA.
    ASSERT_GE(flash.size(), APP_AREA);
    EXPECT_TRUE(std::equal(image.begin(), image.end(), flash.begin())) << "the flash holds the image";
    // Eight blocks of 128 bytes hold 1024, more than the 996 bytes that follow the first four, so
    // the last block runs past the image. What it carries there must look like erased flash.
    EXPECT_TRUE(std::all_of(flash.begin() + 1000, flash.begin() + APP_AREA, [](std::uint8_t b) {
        return b == 0xFF;
    })) << "nothing is written past the image";

    const Json doc = Document(run);
    EXPECT_EQ(doc.value("result", ""), "success");
    EXPECT_EQ(doc.value("exit_code", -1), 0);
    EXPECT_EQ(doc.value("command", ""), "update");
    EXPECT_EQ(doc.value("transport", ""), "sim");
    // The digest belongs to the bytes that Image(1000) generates. Changing that generator means
    // changing the digest here and in DryRunPrintsThePlan.
    EXPECT_EQ(At(doc, "/image"),
              (Json{{"path", path},
                    {"format", "bin"},
                    {"size", 1000},
                    {"sha256", "1484054f8e1dd19a0658102ad2dc764c90b2d87acf20fdffd524d8bd7b681b8d"}}));
    EXPECT_EQ(At(doc, "/device/before/address"), "0x92");
    EXPECT_EQ(At(doc, "/device/after"), (Json{{"address", "0x92"},
                                              {"answered_by", "application"},
                                              {"text", DEVICE_TYPE},
                                              {"device_type", DEVICE_TYPE},
                                              {"region", nullptr}}));
    // The order matters: the first block comes after verify, so a run that fails earlier leaves
    // the start of the flash erased.
    EXPECT_EQ(PhaseNames(doc),
              (std::vector<std::string>{"boot", "erase", "program", "verify", "first-block", "app"}));
    EXPECT_EQ(doc.value("final_status", ""), "Update Success!");
    EXPECT_EQ(At(doc, "/plan/program_blocks"), 8);  // (1000 - 4) / 128, rounded up
    EXPECT_EQ(At(doc, "/plan/verify_blocks"), 8);   // (1000 - 40) / 128, rounded up
    // The fallback is the opposite of the expected value, so a document that lacks the key fails
    // instead of passing by default.
    EXPECT_EQ(doc.value("dry_run", true), false);
    // In virtual time a run that nothing refused lasts exactly its wait floor, which the plan announced.
    EXPECT_FALSE(At(doc, "/duration_ms").is_null());
    // The null check before this is needed because two missing values would compare equal.
    EXPECT_EQ(At(doc, "/duration_ms"), At(doc, "/plan/expected_duration_ms"));

    // The update is framed by two identifications, and nothing but the update lies between them.
    const std::vector<Transfer> trace = Trace();
    ASSERT_GE(trace.size(), 4u);
    EXPECT_TRUE(IsIdentification(trace.front()) && IsIdentification(trace.back()));
    // The verify pass sends blocks of the same length as the program pass, so both are counted: 8
    // + 8, and one more for the first block.
    const auto blocks = std::count_if(trace.begin(), trace.end(),
                                      [](const Transfer& t) { return t.dir == 'W' && t.length == 130; });
    EXPECT_EQ(blocks, 8 + 8 + 1) << "both passes and the closing write of the first block";

    // Again as a person sees it: the summary on stdout; -q leaves stderr empty.
    const CliRun again = Sim({"update", path, "--yes", "-q"});
    EXPECT_EQ(again.code, EXIT_OK);
    // Only the first line is compared; should there be no newline, find returns npos and the whole
    // output is taken.
    EXPECT_EQ(again.out.substr(0, again.out.find('\n')), "Update Success!");
    EXPECT_TRUE(Contains(again.out, std::string("before  0x92 ") + DEVICE_TYPE + "\n")) << again.out;
    EXPECT_TRUE(Contains(again.out, std::string("after   0x92 ") + DEVICE_TYPE + "\n")) << again.out;
    EXPECT_EQ(again.err, "");
}

TEST_F(CliTest, RefusedBlockFailsWithExitOne) {
    const std::string path = Write("fw.bin", Image(1000));
    const CliRun run = Sim({"--sim-fault", "refuse-block:3", "update", path, "--yes", "--json"});
    EXPECT_EQ(run.code, EXIT_UPDATE_FAILED);
    const Json doc = Document(run);
    EXPECT_EQ(doc.value("result", ""), "failed");
    EXPECT_EQ(doc.value("exit_code", -1), 1);
    EXPECT_EQ(At(doc, "/error/code"), "update-failed");
    EXPECT_EQ(doc.value("final_status", ""), "Update Fail!");
    // The controller was in its application before the run; the failure leaves it in the
    // bootloader, from where the update can be repeated.
    EXPECT_EQ(At(doc, "/device/after/answered_by"), "bootloader");
    EXPECT_TRUE(Contains(run.err, "run the update again")) << run.err;
    const Bytes flash = Read("flash.bin");
    ASSERT_GE(flash.size(), 4u);
    // The program pass leaves out the first four bytes, and the phase that writes them is not
    // reached after a refusal, so they still read as erased.
    EXPECT_EQ(Bytes(flash.begin(), flash.begin() + 4), (Bytes{0xFF, 0xFF, 0xFF, 0xFF}))
        << "the start record is not written after a failed pass";
}

TEST_F(CliTest, ControllerInItsBootloaderIsUpdated) {
    const Bytes image = Image(1000);
    const CliRun run =
        Sim({"--sim-state", "bootloader", "update", Write("fw.bin", image), "--yes", "--json"});
    EXPECT_EQ(run.code, EXIT_OK) << run.err;
    const Json doc = Document(run);
    EXPECT_EQ(At(doc, "/device/before"), (Json{{"address", "0x90"},
                                               {"answered_by", "bootloader"},
                                               {"text", BOOTLOADER_TEXT},
                                               {"device_type", BOOTLOADER_TYPE},
                                               {"region", nullptr}}));
    EXPECT_EQ(At(doc, "/device/after/address"), "0x92");
    const Bytes flash = Read("flash.bin");
    // The size test has to come first: std::equal is given no end for the flash and would read
    // past a shorter one.
    EXPECT_TRUE(flash.size() >= image.size() && std::equal(image.begin(), image.end(), flash.begin()));
}

// Every way an update ends before its first frame: its exit code, its message, and only the identification
// on the bus. The flash keeps the simulator's own small application.
TEST_F(CliTest, UpdateThatDoesNotStartSendsOnlyTheIdentification) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        int exitCode;
        // Looked for in both streams joined, because the dry run reports on one and the errors on
        // the other.
        std::string part;
    };
    const std::string path = Write("fw.bin", Image(1000));
    const Case cases[] = {
        {"dry run", {"update", path, "--dry-run"}, EXIT_OK, "nothing was sent but the identification"},
        {"no terminal, no --yes", {"update", path}, EXIT_USAGE, "add --yes"},
        {"absent controller",
         {"--sim-state", "absent", "update", path, "--yes"},
         EXIT_NO_DEVICE,
         "no controller found"},
    };
    // Running list makes the simulator create its flash file, which then serves as the baseline
    // for every case.
    const Bytes untouched = [this] {
        Sim({"list"});
        return Read("flash.bin");
    }();
    // Pins the size so that the comparison in the loop cannot succeed on two empty reads.
    ASSERT_EQ(untouched.size(), APP_AREA + 512);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const CliRun run = Sim(c.args);
        EXPECT_EQ(run.code, c.exitCode);
        EXPECT_TRUE(Contains(run.out + run.err, c.part)) << run.out << run.err;
        ExpectOnlyIdentification();
        EXPECT_TRUE(Read("flash.bin") == untouched);

        std::vector<std::string> json = c.args;
        json.push_back("--json");
        const Json doc = Document(Sim(json));
        EXPECT_EQ(doc.value("exit_code", -1), c.exitCode);
        // The key must be absent, not merely an empty list, when no update began.
        EXPECT_FALSE(doc.contains("phases"));
    }
}

TEST_F(CliTest, DryRunPrintsThePlan) {
    const std::string path = Write("fw.bin", Image(1000));
    const CliRun run = Sim({"update", path, "--dry-run"});
    EXPECT_EQ(run.code, EXIT_OK);
    EXPECT_TRUE(Contains(run.out, "dry run: would update sim0 (simulated controller, GPU 0 port 1), " +
                                      std::string(DEVICE_TYPE) + " at 0x92\n"))
        << run.out;
    EXPECT_TRUE(Contains(run.out, "8 blocks to program, 8 to verify")) << run.out;
    EXPECT_TRUE(Contains(run.out, "1484054f8e1dd19a0658102ad2dc764c90b2d87acf20fdffd524d8bd7b681b8d"))
        << run.out;
    const Json doc = Document(Sim({"update", path, "--dry-run", "--json"}));
    EXPECT_EQ(doc.value("dry_run", false), true);
    EXPECT_TRUE(At(doc, "/device/after").is_null());
}

// Images refused before anything at all goes on the bus (the simulator is not even started), and the two
// that a user may insist on or that come as HEX.
TEST_F(CliTest, ImagesAreCheckedBeforeAnyTraffic) {
    struct Case {
        const char* name;
        Bytes bytes;
        std::vector<std::string> extra;
        int exitCode;
        std::string part;
        const char* code;  // the error's code in the document
    };
    // The limits are tested from both sides: 57344 bytes pass and 57345 do not. At 40 bytes the
    // verify pass would have (40 - 40) / 128 = 0 blocks. The code and message part of the accepted
    // cases are not read.
    const Case cases[] = {
        {"one byte over the application area",
         Image(57345),
         {},
         EXIT_BAD_IMAGE,
         "too large: 57345 bytes",
         "too-large"},
        {"40 bytes", Image(40), {}, EXIT_BAD_IMAGE, "too small", "too-small"},
        {"only 0xFF", Bytes(4096, 0xFF), {}, EXIT_BAD_IMAGE, "blank", "blank"},
        {"only 0x00", Bytes(4096, 0x00), {}, EXIT_BAD_IMAGE, "blank", "blank"},
        {"only 0xFF, forced", Bytes(4096, 0xFF), {"--force"}, EXIT_OK, "", ""},
        {"the whole application area", Image(57344), {}, EXIT_OK, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The dry run keeps accepted images from being flashed, while refused ones must fail in
        // spite of it.
        std::vector<std::string> args{"update", Write("image.bin", c.bytes), "--dry-run", "--json"};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        const CliRun run = Sim(args);
        EXPECT_EQ(run.code, c.exitCode);
        const Json doc = Document(run);
        if (c.exitCode == EXIT_OK) {
            EXPECT_EQ(At(doc, "/image/size"), c.bytes.size());
            // An accepted image goes on to the identification, so the empty-trace check below
            // would not hold for it.
            continue;
        }
        EXPECT_TRUE(Contains(run.err, c.part)) << run.err;
        // dump() yields the message as quoted JSON text; the search works because none of the
        // parts contains a character that JSON escapes. A missing message fails as well.
        EXPECT_TRUE(Contains(At(doc, "/error/message").dump(), c.part));
        EXPECT_EQ(At(doc, "/error/code"), c.code);
        EXPECT_TRUE(Trace().empty()) << "an image refused sends nothing at all";
    }
}

TEST_F(CliTest, HexImageIsFlashed) {
    const Bytes image = Image(100);
    std::string hex;
    // 100 bytes make four records, at 0x1000, 0x1020, 0x1040 and 0x1060, the last with only 100 -
    // 96 = 4 bytes.
    for (std::size_t at = 0; at < image.size(); at += 32)
        hex += HexRecord(static_cast<std::uint16_t>(0x1000 + at),
                         Bytes(image.begin() + at, image.begin() + std::min(at + 32, image.size())));
    hex += ":00000001FF\r\n";
    const CliRun run = Sim({"update", WriteText("fw.hex", hex), "--yes", "--json"});
    ASSERT_EQ(run.code, EXIT_OK) << run.err;
    const Json doc = Document(run);
    EXPECT_EQ(At(doc, "/image/format"), "hex");
    EXPECT_EQ(At(doc, "/image/size"), 100);
    const Bytes flash = Read("flash.bin");
    // Address 0x1000 in the HEX text corresponds to offset 0 of the flash file.
    EXPECT_TRUE(flash.size() >= image.size() && std::equal(image.begin(), image.end(), flash.begin()));

    // The same text with one checksum wrong is refused, never flashed as if it were binary.
    hex[hex.find("\r\n") - 1] ^= 1;
    const CliRun broken = Sim({"update", WriteText("bad.hex", hex), "--yes"});
    EXPECT_EQ(broken.code, EXIT_BAD_IMAGE);
    // The successful update above did send transfers, so this also relies on the trace covering
    // only the latest run.
    EXPECT_TRUE(Trace().empty());
}

TEST_F(CliTest, JsonSurvivesAPathThatIsNotUtf8) {
    // The byte 0xFF cannot occur in UTF-8, and the JSON library's dump throws on such text by
    // default. The document must still come out whole and parse; how the path is rendered in it is
    // not checked.
    const CliRun run = Sim({"update", Write("fw-\xff.bin", Image(1000)), "--dry-run", "--json"});
    EXPECT_EQ(run.code, EXIT_OK);
    EXPECT_EQ(At(Document(run), "/image/size"), 1000);
}

}  // namespace
}  // namespace cli_test
