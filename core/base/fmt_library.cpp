// fmt's compiled part, the code libfmt.so would otherwise bring: the service loads no C++ library
// at start (its C++ runtime is linked in as well), and Debian ships fmt only as a shared library.
// The instantiations are those of fmt 9's own library source; another fmt major version needs its
// list (or CORVANTA_STATIC_DEPS=OFF, which links libfmt.so and leaves this file out).
#include <fmt/format-inl.h>

#if FMT_VERSION / 10000 != 9
#error "fmt_library.cpp lists the compiled functions of fmt 9: update the list or use CORVANTA_STATIC_DEPS=OFF"
#endif

FMT_BEGIN_NAMESPACE
namespace detail {

template FMT_API auto dragonbox::to_decimal(float x) noexcept -> dragonbox::decimal_fp<float>;
template FMT_API auto dragonbox::to_decimal(double x) noexcept -> dragonbox::decimal_fp<double>;

template FMT_API locale_ref::locale_ref(const std::locale& loc);
template FMT_API auto locale_ref::get<std::locale>() const -> std::locale;

template FMT_API auto thousands_sep_impl(locale_ref) -> thousands_sep_result<char>;
template FMT_API auto decimal_point_impl(locale_ref) -> char;
template FMT_API void buffer<char>::append(const char*, const char*);
template FMT_API void vformat_to(buffer<char>&, string_view, basic_format_args<FMT_BUFFER_CONTEXT(char)>, locale_ref);

}  // namespace detail
FMT_END_NAMESPACE
