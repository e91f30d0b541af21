// SPDX-License-Identifier: MIT
// README's settings reference is the program's own table, row for row.
#include "laplace_fit_backend/config_text.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace velorin::backend {
namespace {

TEST(SettingsReference, ReadmeHoldsTheTable) {
    // The README is found two folders above the test data folder.
    std::ifstream in(std::string(VELORIN_TEST_DATA_DIR) + "/../../README.md");
    ASSERT_TRUE(in) << "README.md not found";
    std::vector<std::string> rows;
    bool inside = false;
    for (std::string line; std::getline(in, line);) {
        // Only table rows between the "## Settings reference" heading and the next "## " heading
        // are collected, leaving out the header row that starts "| field |".
        if (line == "## Settings reference") inside = true;
        else if (inside && line.starts_with("## ")) break;
        else if (inside && line.starts_with("| ") && !line.starts_with("| field |")) rows.push_back(line);
    }
    std::vector<std::string> expected;
    // Each entry is tab-separated: tabs become cell separators and pipes are escaped as \| so that
    // Markdown keeps them inside a cell.
    for (const std::string& entry : settings_reference()) {
        std::string row = "| ";
        for (const char c : entry) {
            if (c == '\t') row += " | ";
            else if (c == '|') row += "\\|";
            else row += c;
        }
        expected.push_back(row + " |");
    }
    EXPECT_EQ(rows, expected) << "regenerate the table from velorin-cli fit --list-settings";
    // The program's table has one entry per configuration field.
    EXPECT_EQ(expected.size(), CONFIG_FIELDS.size());
}

}  // namespace
}  // namespace velorin::backend
