# Turns libstdc++ 12's <expected> into a form clang 14 compiles: that clang
# lacks conditionally trivial special members (a defaulted destructor or copy
# next to a constrained user-written one), so only the user-written ones are
# kept, without the triviality constraints. Used by the fuzz build only.
s/^#if __cplusplus > 202002L && __cpp_concepts >= 202002L$/#if __cplusplus > 202002L/
/^\s*expected\((const expected&|expected&&)\) = default;$/d
/^\s*constexpr ~expected\(\) = default;$/d
s/^(\s*constexpr ~expected\(\)) requires \(!is_trivially_destructible_v<_Er>\)$/\1/
/^\s*requires \(!is_trivially_destructible_v<_Tp>\)$/d
/^\s*\|\| \(!is_trivially_destructible_v<_Er>\)$/d
/^\s*&& \(!is_trivially_(copy|move)_constructible_v<_Tp>$/d
/^\s*\|\| !is_trivially_(copy|move)_constructible_v<_Er>\)$/d
/^\s*&& \(!is_trivially_(copy|move)_constructible_v<_Er>\)$/d
