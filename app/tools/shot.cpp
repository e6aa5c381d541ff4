/*
 * Sizes and shows a window, runs its pending events for a fixed number of rounds and renders it
 * into a PNG file.
 */
#include "tools/shot.h"

#include <QApplication>
#include <QPixmap>
#include <QWidget>

#include <cstdio>

#include "shell/window.h"

namespace korvane::tools {

void settle(int rounds) {
    // Work posted while one round runs may be left for the next, hence several rounds.
    for (int i = 0; i < rounds; ++i) QApplication::processEvents();
}

void show_window(QWidget* window, int rounds) {
    window->resize(kWindowWidth, kWindowHeight);
    window->show();
    settle(rounds);
}

bool save_grab(QWidget* window, const QString& path) {
    const QPixmap shot = window->grab();
    if (!shot.save(path, "PNG")) {
        std::fprintf(stderr, "korvane-screens: cannot write %s\n", qPrintable(path));
        return false;
    }
    std::printf("%s\n", qPrintable(path));
    return true;
}

bool grab(QWidget* window, const QString& path) {
    show_window(window);
    return save_grab(window, path);
}

}  // namespace korvane::tools
