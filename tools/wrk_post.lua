-- wrk script: every request a POST of a JSON body ($WRK_BODY, default "{}").
wrk.method = "POST"
wrk.body = os.getenv("WRK_BODY") or "{}"
wrk.headers["Content-Type"] = "application/json"
