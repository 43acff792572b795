; The installer's own texts, in each of its languages (the system's language chooses; English
; otherwise). Saved as UTF-8 with its byte-order mark, which makensis needs for the Cyrillic.

LangString welcome_text ${LANG_ENGLISH} "This installs ${APP_NAME} ${VERSION} for your user account only; no administrator rights are needed.$\r$\n$\r$\nIf ${APP_NAME} is running, it is closed first. Your settings and the plays waiting to be sent to Last.fm are kept."
LangString welcome_text ${LANG_RUSSIAN} "Будет установлен ${APP_NAME} ${VERSION} только для вашей учётной записи; права администратора не нужны.$\r$\n$\r$\nЕсли ${APP_NAME} запущен, он сначала будет закрыт. Ваши настройки и треки, ждущие отправки в Last.fm, сохранятся."

LangString run_text ${LANG_ENGLISH} "Start ${APP_NAME} now"
LangString run_text ${LANG_RUSSIAN} "Запустить ${APP_NAME}"

LangString removed_text ${LANG_ENGLISH} "${APP_NAME} has been removed.$\r$\n$\r$\nYour settings and any plays waiting to be sent to Last.fm are kept in %APPDATA%\wrenlet_popup; delete that folder to remove them too."
LangString removed_text ${LANG_RUSSIAN} "${APP_NAME} удалён.$\r$\n$\r$\nВаши настройки и треки, ждущие отправки в Last.fm, остались в %APPDATA%\wrenlet_popup; удалите эту папку, чтобы убрать и их."

LangString closing_text ${LANG_ENGLISH} "Closing the running ${APP_NAME}..."
LangString closing_text ${LANG_RUSSIAN} "Закрываем запущенный ${APP_NAME}…"

LangString still_running_text ${LANG_ENGLISH} "${APP_NAME} is still running. Choose Exit in its menu in the notification area, then Retry."
LangString still_running_text ${LANG_RUSSIAN} "${APP_NAME} всё ещё работает. Выберите «Выход» в его меню в области уведомлений и нажмите «Повтор»."

LangString starting_text ${LANG_ENGLISH} "Starting ${APP_NAME} again..."
LangString starting_text ${LANG_RUSSIAN} "Снова запускаем ${APP_NAME}…"
