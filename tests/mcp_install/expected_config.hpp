#pragma once
// The MCP server configuration an agent is given, written out by hand, for checking what the program
// prints and answers for its own executable.

#include <string>

#include <gtest/gtest.h>

namespace ombrix::test {

inline std::string expected_config_text(const std::string& program) {
    // The executable paths of the tests hold nothing that JSON escapes.
    EXPECT_EQ(program.find_first_of("\"\\"), std::string::npos) << program;
    return "{\n"
           "  \"mcpServers\": {\n"
           "    \"ombrix\": {\n"
           "      \"command\": \"" + program + "\",\n"
           "      \"args\": [\"mcp\"]\n"
           "    }\n"
           "  }\n"
           "}";
}

}  // namespace ombrix::test
