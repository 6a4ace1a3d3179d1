/*
 * Feeds literal frame names, in the demangler's spelling and the compiler's, to the three name
 * functions and compares the exact strings or verdicts that come back. The machinery names are
 * given in the already shortened form, because that lookup compares whole strings. The cases share
 * no state, and a failed expectation does not stop those after it.
 */
#include "log/frame_name.h"

#include <gtest/gtest.h>

namespace larkspur::log {
namespace {

TEST(ShortFunctionName, DropsParametersReturnTypesAndTemplateArguments) {
  EXPECT_EQ(shortFunctionName("main"), "main");
  EXPECT_EQ(shortFunctionName(
                "larkspur::relay::connect(larkspur::log::Logger&, std::__cxx11::basic_string<char, "
                "std::char_traits<char>, std::allocator<char> > const&, "
                "std::basic_string_view<char, std::char_traits<char> >, "
                "larkspur::relay::ReplaySlots*, larkspur::relay::SessionSeams const&)"),
            "larkspur::relay::connect");
  EXPECT_EQ(shortFunctionName("larkspur::(anonymous namespace)::run(std::basic_string_view<char, "
                              "std::char_traits<char> >, std::span<std::basic_string_view<char, "
                              "std::char_traits<char> > const, 18446744073709551615ul>)"),
            "larkspur::(anonymous namespace)::run");
  EXPECT_EQ(shortFunctionName("larkspur::http::Exchange::complete(larkspur::Result<larkspur::http::"
                              "Response>)"),
            "larkspur::http::Exchange::complete");
  // The scopes are "std", "vector<int, std::allocator<int> > larkspur" and "split<int>(int)".
  // Searching from the last, the middle one has the first space of depth 0, so it is cut down to
  // "larkspur" and "std" is dropped with the return type.
  EXPECT_EQ(shortFunctionName("std::vector<int, std::allocator<int> > larkspur::split<int>(int)"),
            "larkspur::split");
  // Suffixes come off from the end, one per pass: first " [clone .cold]", then " [clone .isra.0]".
  EXPECT_EQ(shortFunctionName("void larkspur::(anonymous namespace)::each<int>(int) [clone "
                              ".isra.0] [clone .cold]"),
            "larkspur::(anonymous namespace)::each");
  EXPECT_EQ(
      shortFunctionName("larkspur::relay::subscribeUrl[abi:cxx11](std::basic_string_view<char,"
                        " std::char_traits<char> >)"),
      "larkspur::relay::subscribeUrl");
  EXPECT_EQ(shortFunctionName("larkspur::loop::EventLoop::~EventLoop()"),
            "larkspur::loop::EventLoop::~EventLoop");
  // The lambda is only a template argument here, at depth 1, so the whole text is one scope and
  // its name stops at the first "<".
  EXPECT_EQ(shortFunctionName("__invoke_impl<void, larkspur::http::replay(Client&, "
                              "larkspur::log::Logger&)::<lambda(int)>&, int>"),
            "__invoke_impl");
}

TEST(ShortFunctionName, KeepsOperatorNames) {
  EXPECT_EQ(shortFunctionName("std::function<void ()>::operator()() const"),
            "std::function::operator()");
  // The space after "operator<" ends the operator's symbols; without it "<<" would be read as the
  // name. It is not taken for the end of a return type, since that search stops where an operator
  // starts.
  EXPECT_EQ(shortFunctionName("bool larkspur::operator< <int>(larkspur::Box<int> const&, "
                              "larkspur::Box<int> const&)"),
            "larkspur::operator<");
  EXPECT_EQ(shortFunctionName("larkspur::Out::operator<<(int)"), "larkspur::Out::operator<<");
  EXPECT_EQ(shortFunctionName("larkspur::Ptr::operator->() const"), "larkspur::Ptr::operator->");
  EXPECT_EQ(shortFunctionName("operator new(unsigned long)"), "operator new");
  // The conversion's type is part of the name, so its "::" does not split scopes and its template
  // arguments stay.
  EXPECT_EQ(shortFunctionName("larkspur::Text::operator std::basic_string_view<char, "
                              "std::char_traits<char> >() const"),
            "larkspur::Text::operator std::basic_string_view<char, std::char_traits<char> >");
}

TEST(ShortFunctionName, NamesALambdaAfterItsFunction) {
  EXPECT_EQ(shortFunctionName("larkspur::relay::runSubscription(larkspur::log::Logger&, long)::"
                              "{lambda()#3}::operator()() const"),
            "larkspur::relay::runSubscription::{lambda}");
  // Each call operator is dropped because it directly follows a lambda, which leaves the two
  // closures side by side.
  EXPECT_EQ(shortFunctionName("larkspur::f()::{lambda(int)#1}::operator()(int) const::"
                              "{lambda()#2}::operator()() const"),
            "larkspur::f::{lambda}::{lambda}");
  EXPECT_EQ(shortFunctionName("auto larkspur::g<int>(int)::{lambda(auto:1)#1}::operator()<long>"
                              "(long) const"),
            "larkspur::g::{lambda}");
}

TEST(LambdaNamedIn, FindsTheLambdaInTheCallersName) {
  EXPECT_EQ(lambdaNamedIn("std::_Function_handler<larkspur::relay::SessionEnd (), "
                          "larkspur::relay::runSubscription(larkspur::log::Logger&, "
                          "std::basic_string_view<char, std::char_traits<char> >, long)::"
                          "{lambda()#3}>::_M_invoke(std::_Any_data const&)"),
            "larkspur::relay::runSubscription::{lambda}");
  EXPECT_EQ(lambdaNamedIn("__invoke_impl<larkspur::relay::SessionEnd, "
                          "larkspur::relay::runSubscription(larkspur::log::Logger&, "
                          "std::string_view, std::string_view, const std::string&, int64_t)::"
                          "<lambda()>&>"),
            "larkspur::relay::runSubscription::{lambda}");
  // Going back from the lambda, the space before "const" is passed over as a qualifier's; the one
  // before "larkspur" ends the search. Going forward, the "&" after the closure ends it.
  EXPECT_EQ(lambdaNamedIn("__invoke_impl<void, larkspur::(anonymous namespace)::Pump::start() "
                          "const::<lambda(int)>&, int>"),
            "larkspur::(anonymous namespace)::Pump::start::{lambda}");
  // The search finds the outer lambda first, then runs forward to the unmatched ">", so the inner
  // lambda is kept too.
  EXPECT_EQ(lambdaNamedIn("std::_Function_handler<void (), larkspur::f()::{lambda()#1}::operator()"
                          "() const::{lambda()#2}>::_M_invoke(std::_Any_data const&)"),
            "larkspur::f::{lambda}::{lambda}");
  EXPECT_EQ(lambdaNamedIn("larkspur::relay::reconnectLoop(larkspur::log::Logger&)"), "");
}

TEST(IsCallMachinery, StandardLibraryCallPlumbingOnly) {
  EXPECT_TRUE(isCallMachinery("std::_Function_handler::_M_invoke"));
  EXPECT_TRUE(isCallMachinery("std::function::operator()"));
  EXPECT_TRUE(isCallMachinery("std::__invoke_impl"));
  EXPECT_TRUE(isCallMachinery("__invoke_r"));
  EXPECT_TRUE(isCallMachinery("std::thread::_State_impl::_M_run"));
  // The one entry outside the standard library's names.
  EXPECT_TRUE(isCallMachinery("larkspur::loop::Liveness::Bound::operator()"));
  EXPECT_FALSE(isCallMachinery("larkspur::relay::reconnectLoop"));
  // Being in std is not enough: the name must equal a listed one.
  EXPECT_FALSE(isCallMachinery("std::sort"));
  EXPECT_FALSE(isCallMachinery("main"));
}

}  // namespace
}  // namespace larkspur::log
