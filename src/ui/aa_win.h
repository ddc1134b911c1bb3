#pragma once
// Drawing the anti-aliased pictures of ui/aa.h into a device context.
#include <windows.h>

#include "ui/aa.h"

// Draws the image with its top-left corner at (x, y) through a 32-bit top-down DIB section and
// AlphaBlend; nothing is drawn for an empty image or when a GDI object cannot be made.
void aa_blit(HDC dc, int x, int y, const AaImage& image);
