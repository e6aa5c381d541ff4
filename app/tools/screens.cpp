// korvane-screens: draws the app's sheets into PNG files.
#include <QApplication>

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  return 0;
}
