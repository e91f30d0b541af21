// SPDX-License-Identifier: MIT
// The right-click menu of a figure's graphs: the legend hidden, or pinned to a
// corner where it covers no data the user wants to see. Drawing code places
// legends on its own (the emptiest corner); a choice made here outlasts every
// redraw, for it is kept by the graph (Graph::set_legend_hidden / pin_legend).
#pragma once

#include <functional>

class QMenu;
class QWidget;

namespace velorin::gui {

class Figure;

// The menu of graph `index` of `figure` (a parentless menu the caller owns):
// "Show legend" (checkable), then "Legend in the emptiest corner" and one entry
// per corner (exclusive, checked as the graph has it). Each choice is applied
// at once, then `redraw` is called.
QMenu* legend_menu(Figure& figure, int index, std::function<void()> redraw);

// Opens legend_menu on a right-click over a graph of `figure` (nothing elsewhere).
void enable_legend_menu(Figure& figure, std::function<void()> redraw);

}  // namespace velorin::gui
