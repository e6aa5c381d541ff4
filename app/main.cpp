// Placeholder start of the desktop app: opens an empty window.
#include <QApplication>
#include <QWidget>

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QWidget window;
  window.setWindowTitle("Korvane");
  window.resize(1100, 740);
  window.show();
  return app.exec();
}
