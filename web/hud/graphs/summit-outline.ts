// Outline of the summit glyph: the mountain that marks the highest point of the HUD graphs and
// the emblem at the left of the logo (assets/velmor-logo.svg carries the same path data).
//
// Design box SUMMIT_WIDTH x SUMMIT_HEIGHT units, x to the right, y downwards. The outline is
// closed: a flat base along y = SUMMIT_BASE_Y from x 0 to 267, a rounded right foot bulging out
// to x ~285 and curving up to (279, 122), a straight right flank up to (158, 13), a rounded
// summit whose highest point is (126, 1) (left of centre), and a straight left flank from
// (87, 22) back down to (0, 153). The curves are tangent to the flanks and horizontal at the top.
//
// To draw it `height` px high with its base on `baseY` and centred on `cx`:
//   q = height / SUMMIT_HEIGHT;
//   transform = `translate(${cx - (SUMMIT_WIDTH / 2) * q} ${baseY - SUMMIT_BASE_Y * q}) scale(${q})`.

export const SUMMIT_PATH =
  "M0 153H267C284 153 291 132.8 279 122L158 13C147.6 3.6 140 1 126 1C110 1 95.8 8.7 87 22L0 153Z";

export const SUMMIT_WIDTH = 286;
export const SUMMIT_HEIGHT = 156;
export const SUMMIT_BASE_Y = 153;
