// Vector and lattice arithmetic shared by the Ewald sum, the records, the
// readers and the guide. Each function fixes its operation order: every
// caller sees the same bits for the same inputs.
#pragma once

#include <cmath>

#include "records.h"

namespace tav {

inline Vec3 add(const Vec3& u, const Vec3& v) { return Vec3{u.x + v.x, u.y + v.y, u.z + v.z}; }

inline Vec3 scale(const Vec3& v, double s) { return Vec3{v.x * s, v.y * s, v.z * s}; }

inline Vec3 cross(const Vec3& u, const Vec3& v) {
    return Vec3{u.y * v.z - u.z * v.y, u.z * v.x - u.x * v.z, u.x * v.y - u.y * v.x};
}

inline double dot(const Vec3& u, const Vec3& v) { return u.x * v.x + u.y * v.y + u.z * v.z; }

inline double length(const Vec3& v) { return std::sqrt(dot(v, v)); }

inline double site_distance(const Vec3& from, const Vec3& to) {
    const double dx = to.x - from.x;
    const double dy = to.y - from.y;
    const double dz = to.z - from.z;
    return std::sqrt(dx * dx + dy * dy + dz * dz);
}

// A·(B×C) with the terms in the order of the first-row cofactor expansion.
inline double signed_volume(const Lattice& lattice) {
    const Vec3& A = lattice.a;
    const Vec3& B = lattice.b;
    const Vec3& C = lattice.c;
    return (B.y * C.z - B.z * C.y) * A.x - (B.x * C.z - B.z * C.x) * A.y + (B.x * C.y - B.y * C.x) * A.z;
}

// f.x·A + f.y·B + f.z·C, one component at a time.
inline Vec3 cartesian_position(const Lattice& lattice, const Vec3& f) {
    return Vec3{f.x * lattice.a.x + f.y * lattice.b.x + f.z * lattice.c.x,
                f.x * lattice.a.y + f.y * lattice.b.y + f.z * lattice.c.y,
                f.x * lattice.a.z + f.y * lattice.b.z + f.z * lattice.c.z};
}

// The rows B×C, C×A, A×B and the volume A·(B×C) that turn Cartesian
// positions back into fractional coordinates.
struct FractionalFrame {
    Vec3 bc;
    Vec3 ca;
    Vec3 ab;
    double volume = 0.0;
};

inline FractionalFrame fractional_frame(const Lattice& lattice) {
    FractionalFrame frame;
    frame.bc = cross(lattice.b, lattice.c);
    frame.ca = cross(lattice.c, lattice.a);
    frame.ab = cross(lattice.a, lattice.b);
    frame.volume = dot(lattice.a, frame.bc);
    return frame;
}

// r = f1·A + f2·B + f3·C, so fi is r projected on the matching reciprocal row.
inline Vec3 fractional_position(const FractionalFrame& frame, const Vec3& r) {
    return Vec3{dot(r, frame.bc) / frame.volume, dot(r, frame.ca) / frame.volume,
                dot(r, frame.ab) / frame.volume};
}

}  // namespace tav
