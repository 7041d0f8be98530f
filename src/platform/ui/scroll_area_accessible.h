#pragma once

namespace kv {

// Scroll areas as the accessibility bus sees them, with their children counted once per question.
// Qt 6.4's own interface reads a child past the end of its list when a scroll bar hides between a
// client's count and its question for the last child (as the window's content shrinks), and the
// program crashes. Install after the QApplication exists.
void installScrollAreaAccessible();

}  // namespace kv
