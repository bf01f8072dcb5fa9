/*
 * The few type traits kernel templates need.  The kernel is freestanding and has no standard
 * library: these stand in for the <type_traits> members of the same meaning.
 */
#pragma once

namespace norvu {

template <typename T> struct remove_cv { using type = T; };
template <typename T> struct remove_cv<const T> { using type = T; };
template <typename T> struct remove_cv<volatile T> { using type = T; };
template <typename T> struct remove_cv<const volatile T> { using type = T; };
template <typename T> using remove_cv_t = typename remove_cv<T>::type;

template <typename T> struct remove_reference { using type = T; };
template <typename T> struct remove_reference<T &> { using type = T; };
template <typename T> struct remove_reference<T &&> { using type = T; };
template <typename T> using remove_reference_t = typename remove_reference<T>::type;

template <typename A, typename B> inline constexpr bool is_same_v = __is_same(A, B);

template <typename T> inline constexpr bool is_pointer_v = false;
template <typename T> inline constexpr bool is_pointer_v<T *> = true;
template <typename T> inline constexpr bool is_pointer_v<T *const> = true;

template <typename T> inline constexpr bool is_signed_v = T(-1) < T(0);

template <typename T> inline constexpr bool is_integral_v =
	__is_same(remove_cv_t<T>, bool) || __is_same(remove_cv_t<T>, char) ||
	__is_same(remove_cv_t<T>, signed char) || __is_same(remove_cv_t<T>, unsigned char) ||
	__is_same(remove_cv_t<T>, short) || __is_same(remove_cv_t<T>, unsigned short) ||
	__is_same(remove_cv_t<T>, int) || __is_same(remove_cv_t<T>, unsigned int) ||
	__is_same(remove_cv_t<T>, long) || __is_same(remove_cv_t<T>, unsigned long) ||
	__is_same(remove_cv_t<T>, long long) || __is_same(remove_cv_t<T>, unsigned long long);

} /* namespace norvu */
