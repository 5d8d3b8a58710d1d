/*
 * Ends a start when the "TForm2" lock already exists, telling the operator; any other lock status
 * lets the start continue.
 */
#include "Startup.h"

#include <Platform.h>

namespace kestrin {

bool RefuseSecondInstance() {
    if (platform::CreateMutexSeam(QStringLiteral("TForm2")) != platform::MutexStatus::AlreadyExists)
        return false;
    platform::MessageBox(QStringLiteral("프로그램이 실행중입니다."), QStringLiteral("중복실행"),
                         platform::MessageIcon::Information);
    return true;
}

} // namespace kestrin
