#pragma once
// A private home, configuration and settings file for each manager test.

#include <gtest/gtest.h>

#include <QString>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Foundation/FileSystem.hpp"
#include "Tonwick/Services/Notifications/NotificationCenter.hpp"

class ManagerFixture : public testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(dir.path() / "home");
    setEnv("HOME", (dir.path() / "home").string());
    setEnv("XDG_CONFIG_HOME", (dir.path() / "config").string());
  }
  void TearDown() override {
    for (auto& [name, value] : saved_)
      value ? setenv(name.c_str(), value->c_str(), 1) : unsetenv(name.c_str());
  }
  void setEnv(const char* name, const std::string& value) {
    const char* old = getenv(name);
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    setenv(name, value.c_str(), 1);
  }
  QString settingsFile() const { return QString::fromStdString((dir.path() / "Tonwick.conf").string()); }

  foundation::TemporaryDirectory dir{"tonwick-manager"};
  Tonwick::NotificationCenter center;

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};
