#pragma once
// How the application's secondary windows (preferences, help, the player)
// behave: each opens centred over the main window, and closes from the keyboard.
class QWidget;

// Moves the window so that it stands centred over the main window, kept
// within the screen; nothing without a main window.
void centreOverMainWindow(QWidget* window);
// Ctrl+W closes the window; with escapeCloses (a dialog), Esc too.
void addCloseShortcuts(QWidget* window, bool escapeCloses);
