// The table of report codes (exit_codes.cpp) against the report's schema, which says which exit code each
// error code belongs to: every code the program can report has the schema's exit code, and every code the
// schema names is one the program knows.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <string>

#include "cli/exit_codes.h"
#include "cli_fixture.h"
#include "core/image_file.h"

namespace cli_test {
namespace {

// The schema's "each error code belongs to one exit code": code name -> exit code.
std::map<std::string, int> SchemaExitCodes() {
    std::ifstream in(DREVIK_SCHEMA);
    const Json schema = Json::parse(in);
    std::map<std::string, int> exits;
    for (const Json& rule : schema.at("allOf")) {
        if (rule.value("$comment", std::string()) != "Each error code belongs to one exit code.") continue;
        for (const Json& branch : rule.at("then").at("oneOf")) {
            const Json& properties = branch.at("properties");
            const int exitCode = properties.at("exit_code").at("const").get<int>();
            const Json& code = properties.at("error").at("properties").at("code");
            if (code.contains("const")) exits[code.at("const").get<std::string>()] = exitCode;
            for (const Json& name : code.value("enum", Json::array()))
                exits[name.get<std::string>()] = exitCode;
        }
    }
    return exits;
}

const ReportCode kCodes[] = {
    ReportCode::Usage,          ReportCode::Log,      ReportCode::UpdateFailed, ReportCode::NoDevice,
    ReportCode::SeveralDevices, ReportCode::BadImage, ReportCode::Transport,    ReportCode::Permission,
    ReportCode::Interrupted,    ReportCode::Declined, ReportCode::Busy,         ReportCode::SomeFailed,
    ReportCode::ReplayDiverged,
};

TEST(ReportCodes, EachCodeHasTheSchemasExitCodeAndReadsBack) {
    const std::map<std::string, int> schema = SchemaExitCodes();
    ASSERT_FALSE(schema.empty()) << "the schema's rule of exit codes was not found";
    for (ReportCode code : kCodes) {
        if (code == ReportCode::BadImage) continue;
        const std::string name = ReportCodeName(code);
        SCOPED_TRACE(name);
        ASSERT_EQ(schema.count(name), 1u) << "the schema does not name this code";
        EXPECT_EQ(EndingOf(code).exitCode, schema.at(name));
        EXPECT_EQ(ReportCodeFrom(name), code);
    }
    // A refused image's error names the image reader's reason; each has the refused image's exit code.
    for (int e = static_cast<int>(ImageError::FileUnreadable); e <= static_cast<int>(ImageError::HashFailed);
         ++e) {
        const std::string name = ImageErrorName(static_cast<ImageError>(e));
        SCOPED_TRACE(name);
        ASSERT_EQ(schema.count(name), 1u) << "the schema does not name this image error";
        EXPECT_EQ(EndingOf(ReportCode::BadImage).exitCode, schema.at(name));
        EXPECT_FALSE(ReportCodeFrom(name)) << "an image error is not a report code of its own";
    }
}

TEST(ReportCodes, EveryCodeTheSchemaNamesIsKnown) {
    for (const auto& [name, exitCode] : SchemaExitCodes()) {
        SCOPED_TRACE(name);
        if (const std::optional<ReportCode> code = ReportCodeFrom(name))
            EXPECT_EQ(EndingOf(*code).exitCode, exitCode);
        else
            EXPECT_EQ(exitCode, EndingOf(ReportCode::BadImage).exitCode)
                << "neither a report code nor an image's";
    }
}

TEST(ReportCodes, ASuccessAndEachFailureEndInTheirWords) {
    const Ending& success = EndingOf(std::nullopt);
    EXPECT_EQ(success.exitCode, 0);
    EXPECT_STREQ(success.result, "success");
    EXPECT_STREQ(success.word, "updated");
    EXPECT_STREQ(EndingOf(ReportCode::UpdateFailed).result, "failed");
    for (ReportCode code : kCodes) {
        if (code == ReportCode::UpdateFailed) continue;
        EXPECT_STREQ(EndingOf(code).result, "error");
    }
    // The summary of several and the history show these words; a history line's exit code reads back.
    const struct {
        int exitCode;
        const char* word;
    } words[] = {{0, "updated"}, {1, "failed"},    {3, "no answer"}, {5, "failed"},
                 {7, "busy"},    {130, "stopped"}, {42, "failed"}};
    for (const auto& w : words) EXPECT_STREQ(WordOfExitCode(w.exitCode), w.word) << w.exitCode;
}

}  // namespace
}  // namespace cli_test
