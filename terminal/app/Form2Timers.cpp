// Reply timeouts and the automatic cancellation (망취소) of an unanswered approval.
#include "TForm2.h"

#include <Records.h>

#include <QPlainTextEdit>
#include <QTcpSocket>
#include <QTimer>

namespace kestrin {

// Timer1 stops itself first, so each armed wait fires at most once; a reply that arrived in time
// leaves ResponseReceived true and the handler does nothing.
void TForm2::Timer1Timer() {
    Timer1->stop();
    if (ResponseReceived)
        return;
    // Closing runs the disconnect handler at once (timers off, log line).
    if (ClientSocket1->state() == QAbstractSocket::ConnectedState)
        ClientSocket1->abort();
    // The type comes from SentRequestText, the bytes actually written, so the branch matches the
    // request that went unanswered even if RequestText was rebuilt since.
    const QString type =
        QString::fromStdU16String(core::MessageTypeOf(SentRequestText.toStdU16String()));
    // Only an unanswered "0500" starts an automatic cancellation; "0600", "0100", "0200" and
    // "0700" just ask the operator to retry, and any other type gets no line.
    if (type == QLatin1String("0500")) {
        addMemoLine(QStringLiteral(
            "서버로부터 승인요청에 대한 응답이 없습니다. 해당건을 자동취소(망취소) 합니다."));
        RequestText = QString::fromStdU16String(
            core::AutomaticCancellation(SentRequestText.toStdU16String()));
        // Stage 1 tells Timer2 that the first cancellation is the request now waiting for a reply.
        AutoCancelStage = 1;
        if (!socketActive())
            activateSocket();
    } else if (type == QLatin1String("0600")) {
        addMemoLine(
            QStringLiteral("서버로부터 취소요청에 대한 응답이 없습니다. 다시 취소해 주세요."));
    } else if (type == QLatin1String("0100")) {
        addMemoLine(
            QStringLiteral("서버로부터 초기화 정보를 받지 못했습니다. 다시 시도해 주세요."));
    } else if (type == QLatin1String("0200")) {
        addMemoLine(
            QStringLiteral("서버로부터 카드정보를 받아오지 못했습니다. 다시 시도해 주세요."));
    } else if (type == QLatin1String("0700")) {
        addMemoLine(
            QStringLiteral("서버로부터 조회요청에 대한 응답이 없습니다. 다시 조회해 주세요."));
    }
    // LastMsg runs after every timeout, including types that matched no branch.
    LastMsg();
}

void TForm2::Timer2Timer() {
    Timer2->stop();
    if (ResponseReceived)
        return;
    if (ClientSocket1->state() == QAbstractSocket::ConnectedState)
        ClientSocket1->abort();
    // Stage 1 resends once; any other stage ends with the operator check, so at most two automatic
    // cancellations go out per approval.
    if (AutoCancelStage == 1) {
        addMemoLine(QStringLiteral("서버로부터 자동취소(망취소)에 대한 응답이 없습니다. "
                                   "해당건을 두번재 자동취소(망취소) 합니다."));
        // Stage 2 makes the next Timer2 timeout take the else branch instead of resending again.
        AutoCancelStage = 2;
        RequestText = SentRequestText; // the first automatic cancellation, once more
        if (!socketActive())
            activateSocket();
    } else {
        addMemoLine(QStringLiteral("서버로부터 자동취소(망취소)에 대한 응답이 없습니다. "
                                   "해당건의 승인여부를 확인해 주세요."));
    }
    LastMsg();
}

} // namespace kestrin
