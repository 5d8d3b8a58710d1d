/*
 * Builds the fixed centres and cards that a new database is seeded with. Each call returns freshly
 * built values, so a caller may change them freely. The two centres differ in business number,
 * password, centre number and manual-entry setting. The four cards cover three cases: after-school
 * support only, therapy support only, and both. Each item code ends in the letter that the
 * engine's kindFor and cardInfo read as its support kind: A for after-school, S for therapy.
 */
#include "DemoData.h"

namespace netsim {

Centre DemoCentre() {
    Centre c;
    c.bizNo = "1234567890";
    c.password = "demo1234";
    c.centreNo = "700100000001";
    c.name = "새싹아동발달센터";
    c.owner = "김하늘";
    c.phone = "02-3141-5926";
    c.address = "서울특별시 마포구 월드컵로 100 새싹빌딩 3층";
    c.manualEntry = true;
    c.notice = "이번 달 바우처 정산 마감일은 25일입니다.";
    c.reasons = {
        {"01", "치료 시간 연장"},
        {"02", "회기 추가 진행"},
        {"03", "결석 후 보강 수업"},
        {"04", "치료 단가 변경"},
    };
    return c;
}

// Manual entry is off and the notice is empty, so the engine's 0110 reply for this centre carries
// "N" and an empty notice.
Centre DemoOtherCentre() {
    Centre c;
    c.bizNo = "2208123456";
    c.password = "other5678";
    c.centreNo = "700100000002";
    c.name = "한빛방과후교실";
    c.owner = "이정우";
    c.phone = "031-123-4567";
    c.address = "경기도 고양시 일산동구 중앙로 1200";
    c.manualEntry = false;
    c.notice = "";
    c.reasons = {{"01", "수업 시간 변경"}};
    return c;
}

// A card only has a support amount for the kinds its item codes name, so each of its items draws
// on a monthly balance that exists.
std::vector<Card> DemoCards() {
    std::vector<Card> cards;
    {
        Card c;
        c.number = "9410010000000011";
        c.uid = "A1B2C3D4";
        c.student = "김민준";
        c.school = "서울새싹초등학교";
        c.afterSchoolSupport = 200000;
        c.items = {{"01A", "미술놀이", 20000, "T001", "이지은"}};
        cards.push_back(c);
    }
    {
        Card c;
        c.number = "9410010000000029";
        c.uid = "5E6F7A8B";
        c.student = "이서연";
        c.school = "한빛초등학교";
        c.therapySupport = 240000;
        c.items = {{"11S", "언어치료", 40000, "T101", "박소윤"},
                   {"12S", "감각통합치료", 45000, "T102", "최다은"}};
        cards.push_back(c);
    }
    {
        Card c;
        c.number = "9410010000000037";
        c.uid = "0C0D0E0F";
        c.student = "박지호";
        c.school = "마포중학교";
        c.afterSchoolSupport = 150000;
        c.therapySupport = 220000;
        c.items = {{"02A", "음악교실", 15000, "T002", "정유진"},
                   {"13S", "놀이치료", 50000, "T103", "한예린"}};
        cards.push_back(c);
    }
    {
        // Nearly used up: shows the monthly limit refusal.
        Card c;
        c.number = "9410010000000045";
        c.uid = "DEADBEEF";
        c.student = "정하린";
        c.school = "서울새싹초등학교";
        // 10000 of support against a 35000 item means a first full-price approval already exceeds
        // the remaining balance.
        c.therapySupport = 10000;
        c.items = {{"14S", "인지학습치료", 35000, "T104", "오세영"}};
        cards.push_back(c);
    }
    return cards;
}

} // namespace netsim
