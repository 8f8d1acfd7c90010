#pragma once
// Fixed values of the camera path of global registration.

namespace cylmosaic::global {

// Patches of a link: about this side (px), on a grid over the overlap; an
// overlap narrower than kMinPatchSide along an axis gets no patch there.
inline constexpr int kPatchSide = 150;
inline constexpr int kMinPatchSide = 48;
// Each patch is first searched by NCC of the features within this radius,
// plus this share of its distance from the overlap's middle (the rolls of
// the two frames turn the far patches further).
inline constexpr int kPatchSearchRadius = 4;
inline constexpr double kPatchSearchPerPixel = 0.036;
inline constexpr int kMaxPatchSearchRadius = 16;
// Lucas-Kanade: at most this many Gauss-Newton steps, stopping once the
// step of the patch's centre is below kPatchStep px; every kPatchStride-th
// pixel per axis is used.
inline constexpr int kPatchIterations = 12;
inline constexpr double kPatchStep = 1e-3;
inline constexpr int kPatchStride = 2;
// A patch is kept when the NCC of its two sides after the alignment is at
// least this, its affine part stays small, and it agrees with the
// similarity fitted to its link's patches within kPatchAgreement px.
inline constexpr double kMinPatchNcc = 0.5;
inline constexpr double kMaxPatchAffine = 0.08;
inline constexpr double kPatchAgreement = 1.5;
// Patches are aligned on the frame minus its Gaussian of this sigma (px).
inline constexpr double kDetailSigma = 6.0;
// A link needs this many patches.
inline constexpr int kMinPatches = 2;

// Coarse search: the phase correlation of the two frames' features shrunk
// by kCoarseShrink; its kCoarseCandidates strongest peaks are checked by
// NCC. Spectral peaks kNotchRatio times above the spectrum's median power
// in their ring, outside kNotchInner cycles of the centre, are notched
// with a disc of kNotchRadius bins (at most kMaxNotches).
inline constexpr double kCoarseShrink = 0.25;
inline constexpr int kCoarseCandidates = 8;
inline constexpr double kNotchRatio = 30.0;
inline constexpr int kNotchInner = 4;
inline constexpr int kNotchRadius = 2;
inline constexpr int kMaxNotches = 16;

// The solve: a full-weight link's offset has about this standard error
// (px); the sidecar prior's weight is the ratio of that variance to the
// sidecars' (a uniform error of the stated size).
inline constexpr double kLinkSigma = 0.05;
inline constexpr double kRigidHuberDelta = 0.3;
inline constexpr double kRigidMaxResidual = 2.0;
inline constexpr int kRigidIterations = 10;
inline constexpr int kRigidRounds = 6;
// Without a ring around the turn, the mean roll is held at its value by
// this weight per frame (relative to a full-weight link's px^2).
inline constexpr double kRollGaugeWeight = 1e4;
// A weak pull of each roll toward the mean roll.
inline constexpr double kRollPriorWeight = 1e-2;
// The lens estimate: rounds of k1 and the places solved again.
inline constexpr int kLensRounds = 8;
// Second pass: links measured again within this many px of the offsets
// the first solve gives.
inline constexpr double kSecondPassRadius = 4.0;

}  // namespace cylmosaic::global
