#pragma once
// Scaling of the window's layout: one layout unit is one pixel at 96 DPI.

namespace ov {

// The scale for a screen resolution in dots per inch; 0 or less counts as 96.
double scaleForDpi(double dpi);
// A layout value in pixels: the whole number part of v × scale + 0.5.
int scaled(int v, double scale);
// The character height in pixels of a font of `points` at `scale`: the whole number part of
// points × 96 × scale / 72 + 0.5.
int fontPixels(int points, double scale);

}  // namespace ov
