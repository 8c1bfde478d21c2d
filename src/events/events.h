// The events package: the event classes the controller builds itself, and
// the package's installation.
//
// The event graph. Each on_*.cpp chooses its own successors, always through
// detail::queue / detail::queue_delayed (events/detail.h); this table
// gathers them. Thread: "main" runs inline on the main loop, "own" on a
// detached thread of its own. "No record": the null guard, the event carries
// no transaction of its kind. "Refused": a device or service call said no.
//
// Event (type)        Queued by                  Thread  On success              On a refusal / no record    On error
// ------------------  -------------------------  ------  ----------------------  --------------------------  --------
// OnIdle (1)          start, OnCleanup,          own     by the reply's command  refused poll: paced wait,   restart
//                     the recovery                       (below)                 then OnCleanup (nothing     (paced
//                                                                                after a stop); already      after a
//                                                                                idling: nothing             failed
//                                                                                                            poll)
// OnWaitStart (2)     OnIdle (scan)              own     OnScan                  OnCancel; stopped           cancel
//                                                                                meanwhile: nothing          or log
// OnScan (3)          OnWaitStart                own     OnScanned; stopped      OnCancel                    cancel
//                                                        meanwhile: nothing                                  or log
// OnScanned (4)       OnScan                     main    OnPointcloud 5 s and    OnCancel                    main
//                                                        OnDeleteQmf URL_EXPIRED_
//                                                        TIME later, OnUploadFile
// OnPointcloud (5)    OnScanned, 5 s later       own     nothing                 nothing                     log
// OnUploadFile (6)    OnScanned                  own     OnFinished; stopped     OnCancel                    cancel or
//                                                        meanwhile: nothing                                  restart
// OnFinished (7)      OnUploadFile               main    OnCleanup               OnCancel                    main
// OnCancel (8)        OnWaitStart, OnScan,       main    OnCleanup               OnCleanup                   main
//                     OnScanned, OnUploadFile,
//                     OnFinished, OnTimeout,
//                     the recovery
// OnTimeout (9)       OnIdle, TRANS_TIMEOUT_     main    OnCancel while the      -                           main
//                     INTERVAL later                     scan runs, else nothing
// OnCleanup (10)      OnIdle, OnCancel,          main    queue emptied but for   -                           main
//                     OnFinished, OnCalibrate,           the background jobs,
//                     OnCalibrated, OnTestSensor,        then OnIdle
//                     OnSensorTested,
//                     OnConnectVpn
// OnCheckTransaction  OnIdle, FIRST_CHECK_TRANS_ main    itself CHECK_TRANS_     -                           main
//   (11)              INTERVAL later; itself             INTERVAL later, while
//                                                        the scan runs
// OnDeleteQmf (12)    OnScanned, URL_EXPIRED_    own     nothing                 nothing                     log
//                     TIME later
// OnCalibrate (13)    OnIdle (calibration)       main    OnCalibrated            no record: OnCleanup; else  main
//                                                                                as on success
// OnCalibrated (14)   OnCalibrate                main    OnCleanup               OnCleanup                   main
// OnTestSensor (15)   OnIdle (test sensor)       main    OnSensorTested          no record: OnCleanup; else  main
//                                                                                as on success
// OnSensorTested (16) OnTestSensor               main    OnCleanup               OnCleanup                   main
// OnConnectVpn (17)   OnIdle (connect VPN)       main    OnCleanup               OnCleanup                   main
// OnSendFeedback (18) start (crash report),      main    nothing                 nothing                     main
//                     OnIdle (report logs)
// OnReboot (19)       start, at the planned      main    runs "reboot" on an     -                           main
//                     time; itself                       empty queue, else
//                                                        itself 10 min later
// CheckUpdateEvent    start                      main    nothing                 -                           main
//   (20)
//
// OnIdle by command: scan: OnWaitStart, OnCheckTransaction and OnTimeout
// (the watch and the time-out); calibration: OnCalibrate; test sensor:
// OnTestSensor; settings: OnCleanup; report logs: OnSendFeedback, OnCleanup;
// connect VPN: OnConnectVpn (OnCleanup when a key is missing); any other:
// OnCleanup.
//
// On error: an error that escapes a handler goes to recover_from_error
// (core/recovery.h); only what follows its log lines differs:
//  - main: the main loop's recovery (also for an error of the loop itself,
//    such as the settings refresh before an OnIdle): 3 s (a stop request
//    ends the loop instead), the event's scan transaction, if any, cancelled
//    (unless stopped) and closed, the queue emptied but for the background
//    jobs, a fresh OnIdle;
//  - cancel: an own-thread scan step (OnWaitStart, OnScan, OnUploadFile)
//    whose transaction is there and not stopped: OnCancel at once;
//  - restart: any other OnIdle or OnUploadFile: 3 s (a stop request ends
//    the thread instead), the queue emptied but for the background jobs, a
//    fresh OnIdle. An idle poll that failed on the way OnIdle hands to the
//    recovery itself, with the wait of a refused poll (on_idle.h), and keeps
//    the idling flag through it;
//  - log: any other own-thread event: only logged.
#pragma once

#include "events/check_update_event.h"
#include "events/on_idle.h"
#include "events/on_reboot.h"
#include "events/on_send_feedback.h"

namespace zembra::events {

// Makes OnIdle the fresh idle event and OnCancel the cancel event of the
// recovery (core/recovery.h), for the main loop and the event threads alike.
// Call once, before the first event runs.
void install();

}  // namespace zembra::events
