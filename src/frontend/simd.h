// Hot loops of the front-ends rely on fused multiply-adds. A generic x86-64
// build has no FMA instruction, so std::fma becomes a library call per
// value; these macros let a kernel be compiled twice, once for CPUs with
// FMA, and picked at run time. Both copies compute identical values: a
// fused multiply-add rounds once whether the instruction or the library
// computes it.
#pragma once

#if defined(__GNUC__)
#define ORVEL_ALWAYS_INLINE inline __attribute__((always_inline))
#else
#define ORVEL_ALWAYS_INLINE inline
#endif

#if defined(__x86_64__) && defined(__GNUC__) && !defined(__FMA__)
#define ORVEL_FMA_CLONES 1
#define ORVEL_TARGET_FMA __attribute__((target("avx2,fma")))
#else
#define ORVEL_FMA_CLONES 0
#define ORVEL_TARGET_FMA
#endif

namespace orvel::simd {

inline bool cpu_has_fma() {
#if ORVEL_FMA_CLONES
    static const bool has = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
    return has;
#else
    return false;
#endif
}

} // namespace orvel::simd
