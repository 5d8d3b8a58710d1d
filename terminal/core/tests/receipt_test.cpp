/*
 * Checks receipt making: toTXT reads a template line by line, lets ReceiptFiller replace each
 * {name} with a reply field or a ReceiptInput value, and writes the lines as CP949 with CR LF. The
 * log callback gets "toTXT Start", and "toTXT End" only after the last line. Reply builds a real
 * reply record with BuildTransactionReply and turns it into UTF-16, so the filler reads fields by
 * position as it does at run time.
 */
#include "Receipt.h"
#include "Records.h"
#include "uLib.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>

using namespace core;
namespace fs = std::filesystem;
using Lines = std::vector<std::u16string>;

namespace {

const std::string kTemplate = std::string(KESTRIN_TEST_DATA) + "/print2.txt";

// A field left unset is built with its default. The support parameter lets a case blank the
// support amount.
std::u16string Reply(std::u16string type, std::u16string support = u"450000") {
    FieldValues r;
    r[Field::MessageType] = std::move(type);
    r[Field::ResponseCode] = u"00";
    r[Field::TxDate] = u"20240315";
    r[Field::TxTime] = u"093005";
    r[Field::CardNo] = u"9410123456783456=2512";
    r[Field::Amount] = u"0000012000";
    r[Field::ApprovalNo] = u"24031500001";
    r[Field::SupportAmount] = std::move(support);
    r[Field::UsedAmount] = u"12000";
    r[Field::RemainAmount] = u"438000";
    r[Field::TeacherName] = u"김선생";
    r[Field::StudentName] = u"홍길동";
    r[Field::SchoolName] = u"한빛초등학교";
    return ulib::FromCp949(BuildTransactionReply(r));
}

// The trailing blank of merchantName shows up on the receipt, while the blanks around merchantNo
// are trimmed away.
ReceiptInput Input() {
    ReceiptInput in;
    in.merchantName = u"행복지역아동센터 ";
    in.merchantCall = u"02-123-4567";
    in.merchantAddress = u"서울시 중구";
    in.merchantNo = u" 1234567890 ";
    in.billCount = u"2";
    in.healType = u"미술치료(방과후) ";
    return in;
}

std::string ReadFile(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::string s;
    char buffer[4096];
    while (f.read(buffer, sizeof buffer) || f.gcount() > 0)
        s.append(buffer, static_cast<std::size_t>(f.gcount()));
    return s;
}

std::string Cp949Lines(const Lines& lines) {
    std::string s;
    for (const auto& l : lines)
        s += ulib::ToCp949(l) + "\r\n";
    return s;
}

class ReceiptFile : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() /
               ("kestrin_receipt_" + std::to_string(std::random_device{}()));
        fs::create_directories(dir_);
        out_ = (dir_ / "print.txt").string();
    }
    void TearDown() override { fs::remove_all(dir_); }

    // The log is cleared on each call, so every check sees only the lines from one receipt.
    ReceiptResult Make(std::u16string_view reply, const ReceiptInput& in, const std::string& tmpl) {
        log_.clear();
        return toTXT(
            reply, in, [&](const std::u16string& l) { log_.push_back(l); }, tmpl, out_);
    }

    fs::path dir_;
    std::string out_;
    Lines log_;
};

// These are the lines written before the support amount. Card "9410123456783456=2512" is masked
// and the part after '=' is dropped, while 20240315 093005 is shown as 24-03-15 09:30:05.
const Lines kHead = {
    u"          [카드 승인]",
    u"================================",
    u"상호 : 행복지역아동센터 ",
    u"가맹점번호 : 1234567890  ☎ 02-123-4567",
    u"주소 : 서울시 중구",
    u"--------------------------------",
    u"승인일시 : 24-03-15 09:30:05",
    u"카드번호 : 9410-12**-****-3456",
    u"승인번호 : 24031500001",
    u"학생성명 : 홍길동",
    u"재학학교 : 한빛초등학교",
    u"치료영역 : 미술치료(방과후) / 강사 : 김선생님",
    u"치료횟수 : 회",
    u"--------------------------------",
};

} // namespace

// The longer old receipt is replaced as a whole. The balance amounts are comma-grouped and
// right-aligned in 10 places, the approved amount in 8, and an unknown name such as {비고} stays as
// written. 22 lines are written in all.
TEST_F(ReceiptFile, ApprovalFillsEveryPlaceholder) {
    ASSERT_TRUE(fs::exists(kTemplate));
    std::ofstream(out_) << "the previous receipt, much longer than anything written now\n";
    const ReceiptResult r = Make(Reply(u"0510"), Input(), kTemplate);
    ASSERT_TRUE(r) << ulib::ToUtf8(*r.error);
    Lines expected = kHead;
    for (const char16_t* l :
         {u"지원금액 :    450,000원", u"사용금액 :     12,000원", u"사용잔액 :    438,000원",
          u"승인금액 :   12,000원", u"비고 : {비고}", u"괄호열림 그대로", u"",
          u"      이용해 주셔서 감사합니다"})
        expected.push_back(l);
    EXPECT_EQ(ReadFile(out_), Cp949Lines(expected));
    EXPECT_EQ(r.linesWritten, 22);
    EXPECT_EQ(log_, (Lines{u"toTXT Start", u"toTXT End"}));
}

// A blank amount makes Fill fail with the placeholder named in the error. The lines before it are
// already in the file, and "toTXT End" never comes.
TEST_F(ReceiptFile, BlankAmountStopsAtItsLine) {
    const ReceiptResult r = Make(Reply(u"0510", u""), Input(), kTemplate);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error->find(u"{지원금액}"), std::u16string::npos);
    EXPECT_EQ(ReadFile(out_), Cp949Lines(kHead));
    EXPECT_EQ(log_, Lines{u"toTXT Start"});
}

// A missing template removes the old receipt, an empty template gives an empty receipt and
// succeeds, and an output folder that does not exist makes the call fail.
TEST_F(ReceiptFile, MissingTemplateLeavesNoReceipt) {
    std::ofstream(out_) << "old";
    const ReceiptResult r = Make(Reply(u"0510"), Input(), (dir_ / "absent.txt").string());
    EXPECT_FALSE(r);
    EXPECT_FALSE(fs::exists(out_));
    EXPECT_EQ(log_, Lines{u"toTXT Start"});

    const std::string empty = (dir_ / "empty.txt").string();
    std::ofstream{empty};
    EXPECT_TRUE(Make(Reply(u"0510"), Input(), empty));
    EXPECT_TRUE(fs::exists(out_));
    EXPECT_EQ(ReadFile(out_), "");

    out_ = (dir_ / "no-such-folder" / "print.txt").string();
    EXPECT_FALSE(Make(Reply(u"0510"), Input(), kTemplate));
}

// Without paths, toTXT reads print2.txt and writes print.txt in the KESTRIN_HOME folder. The old
// variable is restored before the checks.
TEST_F(ReceiptFile, HomeFolderFiles) {
    const char* old = std::getenv("KESTRIN_HOME");
    const std::string saved = old ? old : "";
    ::setenv("KESTRIN_HOME", dir_.c_str(), 1);
    fs::copy_file(kTemplate, dir_ / "print2.txt");
    const ReceiptResult r = toTXT(Reply(u"0510"), Input());
    if (old)
        ::setenv("KESTRIN_HOME", saved.c_str(), 1);
    else
        ::unsetenv("KESTRIN_HOME");
    EXPECT_TRUE(r);
    EXPECT_EQ(ReadFile(dir_ / "print.txt").substr(0, 20),
              ulib::ToCp949(u"          [카드 승인]\r\n").substr(0, 20));
}

// A "{" with no closing brace is dropped ("a{b" gives "ab"), and a brace inside a name leaves the
// whole text unchanged. A blank inside the braces makes it no placeholder. A cancellation turns
// {TYPE} into its heading and gives a negative amount in the same 8 places.
TEST(ReceiptLine, PlaceholdersAndScanner) {
    struct Case {
        std::u16string type;
        std::u16string billCount;
        TxKind kind;
        std::u16string line, expected;
    } cases[] = {
        {u"0510", u"2", TxKind::Approval, u"상호 : {가맹점명}입니다",
         u"상호 : 행복지역아동센터 입니다"},
        {u"0510", u"2", TxKind::Approval, u"{가맹점번호}/{승인번호}", u"1234567890/24031500001"},
        {u"0510", u"2", TxKind::Approval, u"a{b", u"ab"},
        {u"0510", u"2", TxKind::Approval, u"{a{가맹점명}}", u"{a{가맹점명}}"},
        {u"0510", u"2", TxKind::Approval, u"[{치료횟수}]", u"[]"},
        {u"0510", u"1", TxKind::Approval, u"[{TYPE}]", u"[]"},
        {u"0610", u"2", TxKind::Cancellation, u"{TYPE}", u"[카드 승인취소]"},
        {u"0610", u"2", TxKind::Cancellation, u"{승인금액}", u" -12,000"},
        {u"0510", u"2", TxKind::Approval, u"{승인금액}", u"  12,000"},
        {u"0510", u"2", TxKind::Approval, u"{ 승인금액}", u"{ 승인금액}"},
    };
    for (const Case& c : cases) {
        ReceiptInput in = Input();
        in.billCount = c.billCount;
        in.kind = c.kind;
        std::u16string error;
        const std::u16string reply = Reply(c.type);
        auto out = ReceiptFiller(reply, in).Fill(c.line, error);
        ASSERT_TRUE(out) << ulib::ToUtf8(c.line);
        EXPECT_EQ(*out, c.expected) << ulib::ToUtf8(c.line);
    }
}

// The first four characters, a dash and the next two are kept, then "**-****-" and everything from
// the thirteenth character on. Shorter input just runs out, so "" still gives the dashes and
// stars.
TEST(ReceiptLine, CardMasking) {
    EXPECT_EQ(ReceiptFiller::MaskCard(u"9410123456783456"), u"9410-12**-****-3456");
    EXPECT_EQ(ReceiptFiller::MaskCard(u""), u"-**-****-");
    EXPECT_EQ(ReceiptFiller::MaskCard(u"1A2B3C4D"), u"1A2B-3C**-****-");
    EXPECT_EQ(ReceiptFiller::MaskCard(u"94101234567834567"), u"9410-12**-****-34567");

    FieldValues r;
    r[Field::MessageType] = u"0510";
    r[Field::CardNo] = u"9410123456783456=25121234";
    const std::u16string reply = ulib::FromCp949(BuildTransactionReply(r));
    std::u16string error;
    // In a reply, the card field is cut at '=' before masking, however long the part after it.
    EXPECT_EQ(ReceiptFiller(reply, Input()).Fill(u"{카드번호}", error), u"9410-12**-****-3456");
}
