/*
 * Exercises the exception family from text to transport: how describe and demangle find a text,
 * how templates are filled, how a rethrow links a new exception to its cause, and how objects are
 * cloned, raised again, serialized and filtered. Most checks compare what() with an exact string,
 * so separators and brackets count. Describers registered by one test are not removed by it; they
 * answer with an empty string for types they don't know, which keeps other descriptions unchanged.
 * Causes are captured from the exception being handled, so those tests build their objects inside
 * catch blocks.
 */
#include "baselib/exc.h"

#include <gtest/gtest.h>

#include <cctype>
#include <memory>
#include <stdexcept>
#include <string>
#include <typeinfo>
#include <vector>

namespace baselib_test {

// An exception whose what() says nothing, so that describe must fall back.
struct SilentExc : std::exception {
    const char* what() const noexcept override { return ""; }
};

// Known only to the describer registered below.
struct CodedExc : std::exception {
    explicit CodedExc(int c) : code(c) {}
    const char* what() const noexcept override { return ""; }
    int code;
};

// Nobody describes it; the describer before it throws.
struct OddExc : std::exception {
    const char* what() const noexcept override { return ""; }
};

}  // namespace baselib_test

namespace {

using baselib_test::CodedExc;
using baselib_test::OddExc;
using baselib_test::SilentExc;

// Shared by the chain test, which passes an empty argument to show that the brackets stay.
const char* kItemTmpl = "Failed to add FUSE FS item [%1].";

TEST(ExcDescribe, WhatWins) {
    EXPECT_EQ(exc::describe(std::runtime_error("disk on fire")), "disk on fire");
    EXPECT_EQ(exc::describe(exc::CRuntimeExc("Bad [%1].", "x")), "Bad [x].");
}

TEST(ExcDescribe, EmptyWhatGivesDemangledType) {
    EXPECT_EQ(exc::describe(SilentExc()), "baselib_test::SilentExc");
    // A default-constructed base has an empty what(), so it takes the same fallback as a foreign
    // exception.
    EXPECT_EQ(exc::describe(exc::exc_base_t()), "exc::exc_base_t");
    EXPECT_EQ(exc::describe(exc::CRuntimeExc("")), "exc::CRuntimeExc");
}

TEST(ExcDescribe, RegisteredDescribers) {
    // The first one throws for OddExc and must not stop the others.
    exc::addDescriber([](const std::exception& e) -> std::string {
        if (dynamic_cast<const OddExc*>(&e) != nullptr) throw std::runtime_error("broken");
        // An empty string means that this describer has no answer, and the next one is asked.
        return std::string();
    });
    exc::addDescriber([](const std::exception& e) -> std::string {
        const auto* coded = dynamic_cast<const CodedExc*>(&e);
        return coded != nullptr ? "code " + std::to_string(coded->code) : std::string();
    });
    exc::addDescriber([](const std::exception& e) -> std::string {
        // Also matches CodedExc but is registered later; getting "code 5" below proves that the
        // first non-empty answer wins.
        return dynamic_cast<const CodedExc*>(&e) != nullptr ? "later describer" : "";
    });

    EXPECT_EQ(exc::describe(CodedExc(5)), "code 5");
    // One describer throws and the others return nothing, so the type name is what remains.
    EXPECT_EQ(exc::describe(OddExc()), "baselib_test::OddExc");
    EXPECT_EQ(exc::describe(SilentExc()), "baselib_test::SilentExc");
    // Describers are consulted only when what() is empty.
    EXPECT_EQ(exc::describe(std::runtime_error("text")), "text");
}

TEST(ExcDemangle, NameOrInput) {
    EXPECT_EQ(exc::demangle(typeid(exc::CRegenExc).name()), "exc::CRegenExc");
    // Input that cannot be demangled comes back unchanged instead of raising an error.
    EXPECT_EQ(exc::demangle("not a mangled name"), "not a mangled name");
}

TEST(ExcRuntime, MessageFromTemplate) {
    // Without an argument the text is not treated as a template, so %1 stays in the message.
    EXPECT_STREQ(exc::CRuntimeExc("plain %1").what(), "plain %1");
    EXPECT_STREQ(exc::CRuntimeExc("a %1", "b").what(), "a b");
    // Placeholders go by number, not position: %2 takes "y" and %1 takes "x", giving "y-x".
    EXPECT_STREQ(exc::CRuntimeExc("%2-%1", "x", "y").what(), "y-x");
    EXPECT_STREQ(exc::exc_base_t().what(), "");
}

TEST(ExcRegen, MessageAndCauseChain) {
    try {
        try {
            try {
                throw exc::CRuntimeExc("Empty item name.");
            } catch (exc::CRuntimeExc& e) {
                // Throws a CRegenExc from within the handler, so control passes to the next outer
                // catch and the current exception becomes its cause.
                exc::RegenExc(kItemTmpl, "", e);
            }
        } catch (exc::CRegenExc& e) {
            exc::RegenExc("Mount of [%1] failed.", "/mnt", e);
        }
        // Reached only if no exception left the inner blocks.
        FAIL() << "RegenExc returned";
    } catch (const exc::CRegenExc& outer) {
        // The newest message comes first, and each step appends its cause's full text after " <-
        // ", so two rethrows give three parts.
        EXPECT_STREQ(
            outer.what(),
            "Mount of [/mnt] failed. <- Failed to add FUSE FS item []. <- Empty item name.");
        ASSERT_TRUE(outer.cause());
        try {
            // Rethrowing the stored cause peels off one layer and restores its dynamic type for
            // the handlers below.
            std::rethrow_exception(outer.cause());
        } catch (const exc::CRegenExc& inner) {
            EXPECT_STREQ(inner.what(), "Failed to add FUSE FS item []. <- Empty item name.");
            ASSERT_TRUE(inner.cause());
            try {
                // The CRegenExc handler stands first so that a root wrongly wrapped once more is
                // reported instead of being taken for a plain CRuntimeExc.
                std::rethrow_exception(inner.cause());
            } catch (const exc::CRegenExc&) {
                ADD_FAILURE() << "innermost cause has the wrong type";
            } catch (const exc::CRuntimeExc& root) {
                EXPECT_STREQ(root.what(), "Empty item name.");
            }
        }
    }
}

TEST(ExcRegen, CauseDescribedAndNotRescanned) {
    try {
        throw SilentExc();
    } catch (SilentExc& e) {
        // The argument is itself "%1": once inserted it must stay literal, as a second pass over
        // the result would replace it again.
        exc::CRegenExc regen("Step [%1].", "%1", e);
        EXPECT_STREQ(regen.what(), "Step [%1]. <- baselib_test::SilentExc");
    }
    try {
        throw std::runtime_error("cause says %1");
    } catch (std::exception& e) {
        // Only the template's %1 becomes "y"; the one in the cause's text is kept, so the cause is
        // appended after substitution or left out of it.
        EXPECT_STREQ(exc::CRegenExc("x %1", "y", e).what(), "x y <- cause says %1");
    }
}

TEST(ExcRegen, NoCauseUnlessHandlingThatVeryObject) {
    // Never thrown, so no exception in flight can refer to this object.
    exc::CRuntimeExc local("local");
    // Outside any handler.
    EXPECT_FALSE(exc::CRegenExc("t", "", local).cause());
    // Inside the handler of a different exception, and of a copy of it.
    try {
        throw exc::CRuntimeExc("other");
    } catch (exc::CRuntimeExc& other) {
        EXPECT_FALSE(exc::CRegenExc("t", "", local).cause());
        // Same type and text as the handled exception but another address, which shows that the
        // match is by object identity.
        exc::CRuntimeExc copy(other);
        EXPECT_FALSE(exc::CRegenExc("t", "", copy).cause());
        EXPECT_TRUE(exc::CRegenExc("t", "", other).cause());
    }
    // A cause thrown as a type outside the family, caught by a base.
    try {
        throw std::out_of_range("range");
    } catch (std::exception& e) {
        const exc::CRegenExc regen("t", "", e);
        ASSERT_TRUE(regen.cause());
        // The catch by std::exception& does not slice the cause: the original out_of_range is what
        // comes back.
        EXPECT_THROW(std::rethrow_exception(regen.cause()), std::out_of_range);
    }
}

// One of each type of the family, seen through the base.
std::vector<std::shared_ptr<exc::exc_base_t>> familySamples() {
    std::shared_ptr<exc::exc_base_t> regen;
    try {
        throw exc::CRuntimeExc("cause");
    } catch (exc::CRuntimeExc& e) {
        // Must be built while e is being handled, or it would hold no cause; the shared_ptr then
        // carries it out of the block.
        regen = std::make_shared<exc::CRegenExc>("regen %1", "x", e);
    }
    return {std::make_shared<exc::exc_base_t>(),
            std::make_shared<exc::CRuntimeExc>("runtime %1", "x"), regen};
}

TEST(ExcFamily, CloneAndGenerateKeepDynamicType) {
    for (const auto& sample : familySamples()) {
        const exc::exc_base_t& original = *sample;
        // Applied to a reference to a polymorphic type, typeid gives the dynamic type, so the
        // trace names the actual sample.
        SCOPED_TRACE(exc::demangle(typeid(original).name()));

        const std::shared_ptr<exc::exc_base_t> clone = original.Clone();
        ASSERT_TRUE(clone);
        const exc::exc_base_t& copy = *clone;
        EXPECT_NE(&copy, &original);
        EXPECT_EQ(typeid(copy), typeid(original));
        EXPECT_STREQ(clone->what(), original.what());

        try {
            clone->Generate();
        } catch (const exc::exc_base_t& raised) {
            // A Generate that threw through the base type would slice the object, and this would
            // see exc_base_t for the derived samples.
            EXPECT_EQ(typeid(raised), typeid(original));
            EXPECT_NE(&raised, clone.get());
            EXPECT_STREQ(raised.what(), original.what());
        }
    }
}

TEST(ExcFamily, RegenCloneKeepsCause) {
    try {
        throw exc::CRuntimeExc("root");
    } catch (exc::CRuntimeExc& e) {
        const exc::CRegenExc regen("top", "", e);
        // Clone returns a pointer to the base, so a cast is needed to reach cause().
        const auto clone = std::dynamic_pointer_cast<exc::CRegenExc>(regen.Clone());
        ASSERT_TRUE(clone);
        // Equal exception_ptr values refer to the same exception object, so the clone shares the
        // cause instead of copying it.
        EXPECT_EQ(clone->cause(), regen.cause());
        try {
            clone->Generate();
        } catch (const exc::CRegenExc& raised) {
            EXPECT_EQ(raised.cause(), regen.cause());
        }
    }
}

TEST(ExcSerialize, RoundTrip) {
    // The explicit length 10 (3 + 1 + 6) keeps the embedded null; from the bare literal the string
    // would end after "nul".
    const std::vector<std::string> messages = {"", "Bad [x].", std::string("nul\0inside", 10),
                                               std::string(100000, 'm')};
    cnt::CBufWriter writer;
    for (const auto& message : messages) exc::CRuntimeExc(message).Serialize(writer);
    // Read back in order from one buffer, into the base type.
    cnt::CBufReader reader(writer.data().data(), writer.data().size());
    for (const auto& message : messages) {
        exc::exc_base_t target;
        target.Unserialize(reader);
        // Takes the length from the expected message, since reading what() as a C string would
        // stop at the embedded null and hide a lost tail.
        EXPECT_EQ(std::string(target.what(), message.size()), message);
    }
    // Nothing left.
    EXPECT_THROW(reader.readString(), exc::CRuntimeExc);
}

TEST(ExcSerialize, TruncatedBufferThrows) {
    cnt::CBufWriter writer;
    exc::CRuntimeExc("some message").Serialize(writer);
    const std::vector<char>& bytes = writer.data();
    // Tries each proper prefix, from the empty buffer to one byte short, so a cut inside the
    // length or the text must throw.
    for (std::size_t size = 0; size < bytes.size(); ++size) {
        SCOPED_TRACE(size);
        cnt::CBufReader reader(bytes.data(), size);
        exc::exc_base_t target;
        EXPECT_THROW(target.Unserialize(reader), exc::CRuntimeExc);
    }
    // A length prefix far beyond the data must not be trusted.
    std::vector<char> huge(bytes);
    // As an unsigned 64-bit length this is 2^64 - 1; a check adding it to an offset of 8 would
    // wrap to 7 and pass.
    for (std::size_t i = 0; i < 8; ++i) huge[i] = '\xff';
    cnt::CBufReader reader(huge.data(), huge.size());
    EXPECT_THROW(reader.readString(), exc::CRuntimeExc);
}

class CUpperFilter : public exc::exc_msg_filter_t {
public:
    std::string filter(const std::string& message) const override {
        std::string out = message;
        // The cast to unsigned char matters because toupper is undefined for negative values other
        // than EOF, which a signed char can hold.
        for (char& ch : out) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
        return out;
    }
};

TEST(ExcFilter, ReplacesMessage) {
    exc::CRuntimeExc e("secret %1", "path");
    // A null filter is accepted and leaves the message as it was.
    e.FilterMessages(nullptr);
    EXPECT_STREQ(e.what(), "secret path");
    // The filter sees the finished message, so the substituted "path" is changed along with the
    // template's text.
    e.FilterMessages(std::make_shared<CUpperFilter>());
    EXPECT_STREQ(e.what(), "SECRET PATH");
}

}  // namespace
