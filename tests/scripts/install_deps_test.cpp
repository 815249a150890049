// scripts/install-deps for a user who is neither root nor has sudo: one
// line on standard error that says what to run, naming what is missing,
// and a non-zero exit instead of "sudo: command not found".
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "shell.hpp"

namespace {

namespace fs = std::filesystem;

TEST(InstallDeps, WithoutRootOrSudoNamesTheCommandAndThePackages) {
  // A PATH of stand-ins only: every package reads as missing, the user is
  // not root, and there is no sudo (nor apt-get) to reach.
  const fs::path bin = fs::temp_directory_path() / ("mpc555-deps-" + std::to_string(::getpid()));
  fs::create_directories(bin);
  for (const auto& [name, body] : {std::pair{"dpkg-query", "exit 1"}, std::pair{"id", "echo 1000"}}) {
    std::ofstream(bin / name) << "#!/bin/sh\n" << body << "\n";
    fs::permissions(bin / name, fs::perms::owner_all);
  }
  const std::string command = "PATH='" + bin.string() + "' /bin/bash " MPC555_SOURCE_DIR "/scripts/install-deps 2>&1";
  const mpc555::support::CommandOutput run = mpc555::support::command_output(command);
  ASSERT_TRUE(run.started);
  const std::string& out = run.text;
  const int status = run.status;
  fs::remove_all(bin);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << out;
  EXPECT_EQ(out.find('\n'), out.size() - 1) << "not one line:\n" << out;
  for (const char* word : {"apt-get install", "cmake", "libunicorn-dev", "sigrok-cli"}) {
    EXPECT_NE(out.find(word), std::string::npos) << word << " not in: " << out;
  }
}

}  // namespace
