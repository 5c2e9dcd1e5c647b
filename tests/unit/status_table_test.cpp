// The administrators' exit-status table (docs/administrators.md) and the code's tables say the same:
// every status a run can end with (an outcome row, with and without /quiet, and the retry status of
// a 16-bit platform) has a row there, in the column of the run that gives it, every row there is a
// status the code can give, and the help's status list is the same set.
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "updater/outcomes.h"
#include "updater/updater.h"

namespace {

// One row of the table: the text of each column after Status.
struct DocRow {
    std::string plain, quiet, check;
};

std::vector<std::string> Cells(const std::string &line)
{
    std::vector<std::string> cells;
    std::stringstream in(line.substr(1));
    std::string cell;
    while (std::getline(in, cell, '|')) {
        const size_t b = cell.find_first_not_of(' ');
        const size_t e = cell.find_last_not_of(' ');
        cells.push_back(b == std::string::npos ? "" : cell.substr(b, e - b + 1));
    }
    return cells;
}

std::map<int, DocRow> ReadDocTable()
{
    std::ifstream doc(std::string(KX28T_SOURCE_DIR) + "/docs/administrators.md");
    std::map<int, DocRow> rows;
    std::string line;
    bool inTable = false;
    while (std::getline(doc, line)) {
        if (line.rfind("| Status | Plain run | `/quiet` | `/check` |", 0) == 0) {
            inTable = true;
            continue;
        }
        if (!inTable)
            continue;
        if (line.empty() || line[0] != '|')
            break;
        std::vector<std::string> cells = Cells(line);
        if (cells.size() < 4 || cells[0].find_first_not_of("0123456789") != std::string::npos)
            continue;
        rows[std::stoi(cells[0])] = DocRow{cells[1], cells[2], cells[3]};
    }
    return rows;
}

bool IsCheckOutcome(const OutcomeRow &row)
{
    return row.verdict != nullptr;
}

TEST(StatusTable, TheAdministratorsTableAndTheOutcomeTableAgree)
{
    const std::map<int, DocRow> doc = ReadDocTable();
    ASSERT_FALSE(doc.empty()) << "no status table in docs/administrators.md";

    std::set<int> fromCode;
    for (int i = 0; i < OUTCOME_COUNT; i++) {
        const OutcomeRow &row = OutcomeRows[i];
        SCOPED_TRACE("outcome " + std::to_string(i) + ", status " + std::to_string(row.status));
        ASSERT_EQ(row.outcome, i);
        fromCode.insert(row.status);
        fromCode.insert(row.quietStatus);
        auto plain = doc.find(row.status);
        ASSERT_NE(plain, doc.end()) << "status " << row.status << " has no row";
        // /check's statuses are in its column; the others in the plain run's.
        const std::string &column = IsCheckOutcome(row) ? plain->second.check : plain->second.plain;
        EXPECT_NE(column, "-") << "status " << row.status << " is not in the column of its run";
        auto quiet = doc.find(row.quietStatus);
        ASSERT_NE(quiet, doc.end()) << "quiet status " << row.quietStatus << " has no row";
        if (!IsCheckOutcome(row)) {
            EXPECT_NE(quiet->second.quiet, "-") << "/quiet status " << row.quietStatus << " is not in /quiet's column";
        }
        if (row.retryLater) {
            fromCode.insert(EXIT_RETRY_LATER);
            EXPECT_NE(doc.at(EXIT_RETRY_LATER).quiet, "-");
        }
    }
    std::set<int> fromDoc;
    for (const auto &entry : doc)
        fromDoc.insert(entry.first);
    EXPECT_EQ(fromDoc, fromCode) << "the table lists a status no outcome gives, or misses one";

    std::set<int> fromHelp;
    for (int i = 0; i < ExitStatusRowCount; i++)
        fromHelp.insert(ExitStatusRows[i].status);
    EXPECT_EQ(fromHelp, fromCode) << "the help's status list differs from the outcomes'";
}

}  // namespace
