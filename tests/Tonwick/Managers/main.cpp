#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QGuiApplication>
#include <memory>

int main(int argc, char** argv) {
  // The recording child of the display tests is a GUI application on the X server it is given, as
  // Tonwick is on a desktop.
  std::unique_ptr<QCoreApplication> app;
  if (qEnvironmentVariableIsSet("TONWICK_CHILD_WINDOW")) {
    qputenv("QT_QPA_PLATFORM", "xcb");
    app = std::make_unique<QGuiApplication>(argc, argv);
  } else {
    app = std::make_unique<QCoreApplication>(argc, argv);
  }
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
