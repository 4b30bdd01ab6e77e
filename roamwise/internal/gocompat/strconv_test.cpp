// Golden values: what the reference standard library prints for the same input.

#include "roamwise/internal/gocompat/strconv.h"

#include <gtest/gtest.h>

#include <cmath>

#include "roamwise/internal/gocompat/fmt.h"
#include "roamwise/internal/gocompat/json.h"

namespace roamwise::gocompat {
namespace {

// One row pairs a value with the exact text expected from each format, so a row fails if even one
// character differs. FormatFloatGolden reads the members by name, but the table fills them by
// position, so a column added in the middle shifts the rows after it.
struct FloatCase {
    double value;
    const char* g;        // 'g', shortest
    const char* e;        // 'e', shortest
    const char* f;        // 'f', shortest
    const char* f2;       // 'f', 2 decimals
    const char* g3;       // 'g', 3 digits
    const char* e3;       // 'e', 3 decimals
    // Parts from 'g' in two ways. Plain digits run from 1e-06 ("0.000001") to just below 1e+21, so
    // 1e+20 is written out in full. Outside that range the exponent is used, and a small one has
    // no leading zero: 1e-07 becomes "1e-7".
    const char* json;     // JSON number
    // Equals the 'g' column in each row of the table, unlike the JSON text: 1e+06 stays "1e+06"
    // here but is "1000000" in JSON.
    const char* v;        // %v
};

// Many rows sit on rounding edges. 0.125 is exact in binary, so two decimals are a true tie and go
// to the even digit, "0.12"; 100.5 in three digits gives "100" the same way. 1.005 and 12.35 are
// stored slightly below their decimal text, so they round down to "1.00" and "12.3". With 'g' and
// a precision, trailing zeros go, which turns 1.005 in three digits into "1". The smallest and
// largest doubles check the longest plain outputs.
const FloatCase floatCases[] = {
{0, "0", "0e+00", "0", "0.00", "0", "0.000e+00", "0", "0"},
{1, "1", "1e+00", "1", "1.00", "1", "1.000e+00", "1", "1"},
{-1, "-1", "-1e+00", "-1", "-1.00", "-1", "-1.000e+00", "-1", "-1"},
{0.1, "0.1", "1e-01", "0.1", "0.10", "0.1", "1.000e-01", "0.1", "0.1"},
{1.5, "1.5", "1.5e+00", "1.5", "1.50", "1.5", "1.500e+00", "1.5", "1.5"},
{100, "100", "1e+02", "100", "100.00", "100", "1.000e+02", "100", "100"},
{1e+06, "1e+06", "1e+06", "1000000", "1000000.00", "1e+06", "1.000e+06", "1000000", "1e+06"},
{123456, "123456", "1.23456e+05", "123456", "123456.00", "1.23e+05", "1.235e+05", "123456", "123456"},
{1.234567e+06, "1.234567e+06", "1.234567e+06", "1234567", "1234567.00", "1.23e+06", "1.235e+06", "1234567", "1.234567e+06"},
{1.23456789e+08, "1.23456789e+08", "1.23456789e+08", "123456789", "123456789.00", "1.23e+08", "1.235e+08", "123456789", "1.23456789e+08"},
{1e+20, "1e+20", "1e+20", "100000000000000000000", "100000000000000000000.00", "1e+20", "1.000e+20", "100000000000000000000", "1e+20"},
{1e+21, "1e+21", "1e+21", "1000000000000000000000", "1000000000000000000000.00", "1e+21", "1.000e+21", "1e+21", "1e+21"},
{0.0001, "0.0001", "1e-04", "0.0001", "0.00", "0.0001", "1.000e-04", "0.0001", "0.0001"},
{1e-05, "1e-05", "1e-05", "0.00001", "0.00", "1e-05", "1.000e-05", "0.00001", "1e-05"},
{1e-06, "1e-06", "1e-06", "0.000001", "0.00", "1e-06", "1.000e-06", "0.000001", "1e-06"},
{1e-07, "1e-07", "1e-07", "0.0000001", "0.00", "1e-07", "1.000e-07", "1e-7", "1e-07"},
{1.234e-06, "1.234e-06", "1.234e-06", "0.000001234", "0.00", "1.23e-06", "1.234e-06", "0.000001234", "1.234e-06"},
{12.345678, "12.345678", "1.2345678e+01", "12.345678", "12.35", "12.3", "1.235e+01", "12.345678", "12.345678"},
{3.14159265358979, "3.14159265358979", "3.14159265358979e+00", "3.14159265358979", "3.14", "3.14", "3.142e+00", "3.14159265358979", "3.14159265358979"},
{2.5, "2.5", "2.5e+00", "2.5", "2.50", "2.5", "2.500e+00", "2.5", "2.5"},
{0.125, "0.125", "1.25e-01", "0.125", "0.12", "0.125", "1.250e-01", "0.125", "0.125"},
{1.005, "1.005", "1.005e+00", "1.005", "1.00", "1", "1.005e+00", "1.005", "1.005"},
{5e-324, "5e-324", "5e-324", "0.000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000005", "0.00", "4.94e-324", "4.941e-324", "5e-324", "5e-324"},
{1.7976931348623157e+308, "1.7976931348623157e+308", "1.7976931348623157e+308", "179769313486231570000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000", "179769313486231570814527423731704356798070567525844996598917476803157260780028538760589558632766878171540458953514382464234321326889464182768467546703537516986049910576551282076245490090389328944075868508455133942304583236903222948165808559332123348274797826204144723168738177180919299881250404026184124858368.00", "1.8e+308", "1.798e+308", "1.7976931348623157e+308", "1.7976931348623157e+308"},
{33.333333333333336, "33.333333333333336", "3.3333333333333336e+01", "33.333333333333336", "33.33", "33.3", "3.333e+01", "33.333333333333336", "33.333333333333336"},
{100.5, "100.5", "1.005e+02", "100.5", "100.50", "100", "1.005e+02", "100.5", "100.5"},
{0.5, "0.5", "5e-01", "0.5", "0.50", "0.5", "5.000e-01", "0.5", "0.5"},
{1e+100, "1e+100", "1e+100", "10000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000", "10000000000000000159028911097599180468360808563945281389781327557747838772170381060813469985856815104.00", "1e+100", "1.000e+100", "1e+100", "1e+100"},
{0, "0", "0e+00", "0", "0.00", "0", "0.000e+00", "0", "0"},
{12.35, "12.35", "1.235e+01", "12.35", "12.35", "12.3", "1.235e+01", "12.35", "12.35"},
{4, "4", "4e+00", "4", "4.00", "4", "4.000e+00", "4", "4"},
};

// Runs each value through six FormatFloat calls, then through the JSON writer and %v, so that the
// three ways of printing a number stay in step.
TEST(Strconv, FormatFloatGolden) {
    for (const auto& c : floatCases) {
        // Names the row in the failure output of the eight checks below, which would otherwise
        // show only the differing texts.
        SCOPED_TRACE(c.g);
        EXPECT_EQ(strconv::FormatFloat(c.value, 'g', -1), c.g);
        EXPECT_EQ(strconv::FormatFloat(c.value, 'e', -1), c.e);
        EXPECT_EQ(strconv::FormatFloat(c.value, 'f', -1), c.f);
        EXPECT_EQ(strconv::FormatFloat(c.value, 'f', 2), c.f2);
        EXPECT_EQ(strconv::FormatFloat(c.value, 'g', 3), c.g3);
        EXPECT_EQ(strconv::FormatFloat(c.value, 'e', 3), c.e3);
        EXPECT_EQ(json::Marshal(json::Value::Float(c.value)).value, c.json);
        EXPECT_EQ(fmt::V(c.value), c.v);
    }
}

// Precisions past any fixed buffer: every digit is exact, then zeros.
TEST(Strconv, FormatFloatAnyPrecision) {
    // The rows show that precision means different things: 'e' and 'f' count digits after the
    // point and pad with zeros, while 'g' counts significant digits and drops trailing zeros, so 1
    // with 'g' and 60 is just "1". 0.1 with 'f' and 60 prints the 55 decimals of the stored binary
    // value and then five zeros.
    const struct {
        double value;
        char fmt;
        int prec;
        // A std::string and not a literal pointer, because some rows are built by appending a
        // counted run of zeros.
        std::string want;
    } cases[] = {
        {0, 'e', 60, "0." + std::string(60, '0') + "e+00"},
        {1, 'g', 60, "1"},
        {0.1, 'f', 60, "0.100000000000000005551115123125782702118158340454101562500000"},
        {1e300, 'f', 400,
         "10000000000000000525047602552044202487044685811081591549158541155118024579889081957863713750804478640437"
         "04443832883878176942523235360430575644792184786706982848387200926575803737830233794788090059368953234970"
         "799945081119038967640880074652742780142494579258788820056842838115669472196386865459400540160"
         "." + std::string(400, '0')},
        {5e-324, 'g', 800,
         "4.940656458412465441765687928682213723650598026143247644255856825006755072702087518652998363616359923797"
         "96564695445717730926656710355939796398774796010781878126300713190311404527845817167848982103688718636056"
         "99873072305000638740915356498438731247339727316961514003171538539807412623856559117102665855668676818703"
         "95603106249319452715914924553293054565444011274801297099995419319894090804165633245247571478690147267801"
         "59355238611550134803526493472019379026810710749170333222684475333572083243193609238289345836806010601150"
         "61698097530783422773183292479049825247307763759272478746560847782037344696995336470179726777175851256605"
         "51199131504891101451037862738167250955837389733598993664809941164205702637090279242767544565229087538682"
         "506419718265533447265625e-324"},
    };
    // The message joins format and precision, so the first row would report as "e60".
    for (const auto& c : cases) EXPECT_EQ(strconv::FormatFloat(c.value, c.fmt, c.prec), c.want) << c.fmt << c.prec;
    // Far past the 767 digits a double can need: the rest are zeros.
    const std::string wide = strconv::FormatFloat(0.5, 'e', 5000);
    // The 5 comes before the point and is not counted in the precision, hence exactly 5000 zeros
    // after it.
    EXPECT_EQ(wide, "5." + std::string(5000, '0') + "e-01");
}

// Covers the values that have no ordinary digits. Text formatting has a spelling for each of them,
// but JSON has none for NaN or the infinities, so Marshal must return an error naming the value.
TEST(Strconv, SpecialFloats) {
    // The sign of a negative zero must survive, although -0.0 == 0.0 holds; code that tests only
    // for f < 0 would lose it.
    EXPECT_EQ(strconv::FormatFloat(-0.0, 'g', -1), "-0");
    EXPECT_EQ(json::Marshal(json::Value::Float(-0.0)).value, "-0");
    EXPECT_EQ(strconv::FormatFloat(NAN, 'g', -1), "NaN");
    // The precision has no effect on an infinity: no decimals are added.
    EXPECT_EQ(strconv::FormatFloat(-INFINITY, 'f', 2), "-Inf");
    // A positive infinity carries an explicit plus sign.
    EXPECT_EQ(fmt::V(INFINITY), "+Inf");
    auto r = json::Marshal(json::Value::Float(NAN));
    EXPECT_EQ(r.err.text(), "json: unsupported value: NaN");
    // A bad number inside an array fails the whole Marshal call, and the error has the same form
    // as for a bare number, with no index or path.
    r = json::Marshal(json::Value::Array({json::Value::Float(-INFINITY)}));
    EXPECT_EQ(r.err.text(), "json: unsupported value: -Inf");
}

struct QuoteCase {
    // A view with its own length, since a row may contain a NUL byte, where a plain C string would
    // end. The expected text can stay a C string because a NUL comes out escaped as \x00.
    std::string_view in;
    const char* out;
};

const QuoteCase quoteCases[] = {
{"", "\042\042"},
{"abc", "\042abc\042"},
{"a\042b", "\042a\134\042b\042"},
{"back\134slash", "\042back\134\134slash\042"},
{"\007\010\014\012\015\011\013", "\042\134a\134b\134f\134n\134r\134t\134v\042"},
{std::string_view("\000\037\177", 3), "\042\134x00\134x1f\134x7f\042"},
{"\303\251", "\042\303\251\042"},
{"\302\240", "\042\134u00a0\042"},
{"\302\255", "\042\134u00ad\042"},
{"\342\200\250", "\042\134u2028\042"},
{"\357\273\277", "\042\134ufeff\042"},
{"\360\237\230\200", "\042\360\237\230\200\042"},
{"\363\240\200\201", "\042\134U000e0001\042"},
{"bad\377", "\042bad\134xff\042"},
{"\355\240\200", "\042\134xed\134xa0\134x80\042"},
{"\346\227\245\346\234\254", "\042\346\227\245\346\234\254\042"},
{"'", "\042'\042"},
{"\315\270", "\042\134u0378\042"},
{"\364\217\277\275", "\042\134U0010fffd\042"},
};

TEST(Strconv, QuoteGolden) {
    // The expected text doubles as the failure message because it is printable, while the input
    // may hold control or invalid bytes.
    for (const auto& c : quoteCases) EXPECT_EQ(strconv::Quote(c.in), c.out) << c.out;
    // An embedded NUL byte.
    EXPECT_EQ(strconv::Quote(std::string("a\0b", 3)), "\"a\\x00b\"");
}

struct IntCase {
    const char* in;
    // Compared on failures too: a syntax error must leave 0, and an out of range number the
    // nearest limit.
    long long value;
    // An empty text stands for success, since the test compares it with the text of an error that
    // was not set.
    const char* err;
};

// The rows are read with base 0, so the prefix picks the base: "017" is octal 15, and "08" is
// refused because 8 is not an octal digit. An underscore may follow a prefix ("0x_1f") or stand
// between digits, but not lead, trail or double. The smallest value is written as
// -9223372036854775807LL - 1 because C++ applies the minus after reading the number, and
// 9223372036854775808 does not fit a long long.
const IntCase intCases[] = {
{"0", 0LL, ""},
{"42", 42LL, ""},
{"-42", -42LL, ""},
{"+7", 7LL, ""},
{"0x1f", 31LL, ""},
{"0X1F", 31LL, ""},
{"0o17", 15LL, ""},
{"017", 15LL, ""},
{"0b101", 5LL, ""},
{"1_000", 1000LL, ""},
{"0x_1f", 31LL, ""},
{"1__0", 0LL, "strconv.ParseInt: parsing \0421__0\042: invalid syntax"},
{"_1", 0LL, "strconv.ParseInt: parsing \042_1\042: invalid syntax"},
{"1_", 0LL, "strconv.ParseInt: parsing \0421_\042: invalid syntax"},
{"", 0LL, "strconv.ParseInt: parsing \042\042: invalid syntax"},
{"-", 0LL, "strconv.ParseInt: parsing \042-\042: invalid syntax"},
{"0x", 0LL, "strconv.ParseInt: parsing \0420x\042: invalid syntax"},
{"9223372036854775807", 9223372036854775807LL, ""},
{"9223372036854775808", 9223372036854775807LL, "strconv.ParseInt: parsing \0429223372036854775808\042: value out of range"},
{"-9223372036854775808", (-9223372036854775807LL - 1), ""},
{"-9223372036854775809", (-9223372036854775807LL - 1), "strconv.ParseInt: parsing \042-9223372036854775809\042: value out of range"},
{"99999999999999999999", 9223372036854775807LL, "strconv.ParseInt: parsing \04299999999999999999999\042: value out of range"},
{"12a", 0LL, "strconv.ParseInt: parsing \04212a\042: invalid syntax"},
{" 1", 0LL, "strconv.ParseInt: parsing \042 1\042: invalid syntax"},
{"08", 0LL, "strconv.ParseInt: parsing \04208\042: invalid syntax"},
};

// Checks value and error text together for each row, then the points the table cannot show: which
// sentinel an error wraps, and what base 10 refuses.
TEST(Strconv, ParseIntBase0Golden) {
    for (const auto& c : intCases) {
        auto r = strconv::ParseInt(c.in, 0, 64);
        EXPECT_EQ(r.value, c.value) << c.in;
        EXPECT_EQ(r.err.text(), c.err) << c.in;
    }
    // Callers can branch on the wrapped sentinel and not the text, so Is has to work as well as
    // the message.
    EXPECT_TRUE(strconv::ParseInt("99999999999999999999", 0, 64).err.Is(strconv::ErrRange));
    EXPECT_TRUE(strconv::ParseInt("1x", 10, 64).err.Is(strconv::ErrSyntax));
    // Base 10 refuses prefixes and underscores.
    EXPECT_FALSE(strconv::ParseInt("0x10", 10, 64).ok());
    EXPECT_FALSE(strconv::ParseInt("1_000", 10, 64).ok());
    // With an explicit base 10 a leading zero is only a digit, so the value is ten; under base 0
    // the same text would be octal 8.
    EXPECT_EQ(strconv::ParseInt("010", 10, 64).value, 10);
    // The unsigned parser takes no sign at all, not even a plus, though ParseInt accepts "+7".
    EXPECT_EQ(strconv::ParseUint("+1", 10, 64).err.text(), "strconv.ParseUint: parsing \"+1\": invalid syntax");
}

// Fixes the order of the checks: an absent number is reported before a bad base, and a bad base or
// bit size is reported for text that would otherwise parse, such as "12".
TEST(Strconv, InvalidBaseAndBitSize) {
    const struct {
        // Selects the parser for both calls in the loop; the function name inside the expected
        // error has to agree with it.
        bool isSigned;
        const char* in;
        int base, bitSize;
        const char* err;
    } cases[] = {
        {true, "12", 37, 64, "strconv.ParseInt: parsing \"12\": invalid base 37"},
        {true, "-12", 10, 65, "strconv.ParseInt: parsing \"-12\": invalid bit size 65"},
        {false, "12", 1, 0, "strconv.ParseUint: parsing \"12\": invalid base 1"},
        {false, "0x10", 0, -1, "strconv.ParseUint: parsing \"0x10\": invalid bit size -1"},
        // An empty text (or a sign alone) is a syntax error first.
        {false, "", 37, 64, "strconv.ParseUint: parsing \"\": invalid syntax"},
        {true, "+", 37, 64, "strconv.ParseInt: parsing \"+\": invalid syntax"},
    };
    for (const auto& c : cases) {
        const auto err = c.isSigned ? strconv::ParseInt(c.in, c.base, c.bitSize).err : strconv::ParseUint(c.in, c.base, c.bitSize).err;
        EXPECT_EQ(err.text(), c.err) << c.in;
        // The cast gives both branches of the conditional one type. It would turn a negative
        // result into a large number, which still fails the comparison with zero.
        const auto value = c.isSigned ? std::uint64_t(strconv::ParseInt(c.in, c.base, c.bitSize).value)
                                      : strconv::ParseUint(c.in, c.base, c.bitSize).value;
        EXPECT_EQ(value, 0u) << c.in;
    }
}

struct FloatParseCase {
    const char* in;
    // Text and not a double, because NaN is unequal to itself; as text, one EXPECT_EQ serves NaN,
    // the infinities and ordinary numbers.
    const char* value;  // formatted 'g'
    const char* err;
};

// A hexadecimal number needs its p exponent, a power of two: "0x1p-2" is 1/4, "0x1.8p1" is 1.5 * 2
// = 3, and "0x1" is refused. Infinity may carry a sign but nan may not, and a partial word such as
// "infin" is an error. The two ends of the range differ: "1e400" gives an infinity with an error,
// while "1e-400" quietly becomes 0.
const FloatParseCase floatParseCases[] = {
{"0", "0", ""},
{"1.5", "1.5", ""},
{"-2.5e3", "-2500", ""},
{".5", "0.5", ""},
{"5.", "5", ""},
{"1e", "0", "strconv.ParseFloat: parsing \0421e\042: invalid syntax"},
{"1e+", "0", "strconv.ParseFloat: parsing \0421e+\042: invalid syntax"},
{"inf", "+Inf", ""},
{"-Inf", "-Inf", ""},
{"+INFINITY", "+Inf", ""},
{"nan", "NaN", ""},
{"NaN", "NaN", ""},
{"+nan", "0", "strconv.ParseFloat: parsing \042+nan\042: invalid syntax"},
{"infin", "0", "strconv.ParseFloat: parsing \042infin\042: invalid syntax"},
{"1_000.5", "1000.5", ""},
{"1__0", "0", "strconv.ParseFloat: parsing \0421__0\042: invalid syntax"},
{"0x1p-2", "0.25", ""},
{"0x1.8p1", "3", ""},
{"0x1", "0", "strconv.ParseFloat: parsing \0420x1\042: invalid syntax"},
{"1e400", "+Inf", "strconv.ParseFloat: parsing \0421e400\042: value out of range"},
{"-1e400", "-Inf", "strconv.ParseFloat: parsing \042-1e400\042: value out of range"},
{"1e-400", "0", ""},
{"", "0", "strconv.ParseFloat: parsing \042\042: invalid syntax"},
{"abc", "0", "strconv.ParseFloat: parsing \042abc\042: invalid syntax"},
{"4", "4", ""},
{"1.5x", "0", "strconv.ParseFloat: parsing \0421.5x\042: invalid syntax"},
{"0x_1p0", "1", ""},
};

TEST(Strconv, ParseFloatGolden) {
    for (const auto& c : floatParseCases) {
        auto r = strconv::ParseFloat(c.in);
        // Relies on FormatFloat, so a fault there shows up here as well; look at FormatFloatGolden
        // first when both tests fail.
        EXPECT_EQ(strconv::FormatFloat(r.value, 'g', -1), c.value) << c.in;
        EXPECT_EQ(r.err.text(), c.err) << c.in;
    }
}

TEST(Strconv, ParseBool) {
    for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) EXPECT_TRUE(strconv::ParseBool(t).value) << t;
    for (const char* f : {"0", "f", "F", "FALSE", "false", "False"}) {
        auto r = strconv::ParseBool(f);
        // Requires ok() as well, since a false value alone would not tell a parsed false from a
        // failed parse.
        EXPECT_TRUE(r.ok() && !r.value) << f;
    }
    EXPECT_EQ(strconv::ParseBool("yes").err.text(), "strconv.ParseBool: parsing \"yes\": invalid syntax");
    // Case is not simply ignored: just the listed spellings count, and this mix is not among them.
    EXPECT_FALSE(strconv::ParseBool("tRUE").ok());
}

}  // namespace
}  // namespace roamwise::gocompat
