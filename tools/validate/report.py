"""validation.json and validation.html: what was validated, on what, and how
each check came out."""

import html
import json
import os


def write_json(path, doc):
    tmp = path + ".tmp"
    with open(tmp, "w", encoding="utf-8") as f:
        json.dump(doc, f, indent=2, ensure_ascii=False)
        f.write("\n")
    os.replace(tmp, path)


def e(text):
    return html.escape(str(text), quote=True)


STYLE = """
body{font-family:sans-serif;margin:2em;color:#111}
h1{font-size:1.5em}h2{font-size:1.15em;margin-top:1.6em;border-bottom:1px solid #999}
table{border-collapse:collapse;width:100%;margin:.5em 0}
td,th{border:1px solid #bbb;padding:.25em .4em;text-align:left;vertical-align:top;font-size:.9em}
th{background:#eee}.pass{color:#060;font-weight:bold}.fail{color:#b00;font-weight:bold}
.skip{color:#850;font-weight:bold}code,.mono{font-family:monospace;word-break:break-all}
@media print{body{margin:0}h2{page-break-after:avoid}tr{page-break-inside:avoid}}
"""


def write_html(path, doc):
    out = ["<!DOCTYPE html><html lang=en><head><meta charset=utf-8>",
           "<title>kestrel validation</title><style>", STYLE, "</style></head><body>"]
    verdict = "PASSED" if doc["passed"] else "FAILED"
    cls = "pass" if doc["passed"] else "fail"
    out.append(f"<h1>kestrel validation: <span class={cls}>{verdict}</span></h1>")
    out.append("<table>")
    w = doc["workstation"]
    rows = [("Started", doc["started"]), ("Duration", f"{doc['duration_seconds']:.1f} s"),
            ("Set", doc["set"]), ("Workstation", f"{w['os']}, kernel {w['kernel']}, {w['machine']}"),
            ("Checks", f"{doc['counts']['passed']} passed, {doc['counts']['failed']} failed "
                       f"({doc['counts']['failed_waiting_for_a_feature']} waiting for a feature), "
                       f"{doc['counts']['skipped_scenarios']} scenarios skipped")]
    for k, v in rows:
        out.append(f"<tr><th>{e(k)}</th><td>{e(v)}</td></tr>")
    out.append("</table><h2>Programs</h2><table><tr><th>Program</th><th>Path</th>"
               "<th>Version</th><th>SHA-256</th></tr>")
    for name, p in doc["programs"].items():
        out.append(f"<tr><td>{e(name)}</td><td class=mono>{e(p['path'])}</td>"
                   f"<td>{e(p['version'])}</td><td class=mono>{e(p['sha256'])}</td></tr>")
    out.append("</table>")
    failed = [(sc, ch) for sc in doc["scenarios"] for ch in sc["checks"] if not ch["passed"]]
    failed += [(sc, {"name": "scenario", "differs": sc["error"], "pending": ""})
               for sc in doc["scenarios"] if sc["error"]]
    if failed:
        out.append("<h2>Failed checks</h2><table><tr><th>Scenario</th><th>Check</th>"
                   "<th>What differed</th></tr>")
        for sc, ch in failed:
            wait = f"<br><i>waits for: {e(ch['pending'])}</i>" if ch["pending"] else ""
            out.append(f"<tr><td>{e(sc['name'])}</td><td>{e(ch['name'])}</td>"
                       f"<td class=mono>{e(ch['differs'])}{wait}</td></tr>")
        out.append("</table>")
    out.append("<p>Assertion ids MDT-AO-nn name the NIST CFTT mobile device tool test assertions "
               "(paraphrased); the other assertions are kestrel's own claims.</p>")
    for sc in doc["scenarios"]:
        if sc["skipped"]:
            state, c = "SKIPPED", "skip"
        else:
            state, c = ("PASSED", "pass") if sc["passed"] else ("FAILED", "fail")
        out.append(f"<h2>{e(sc['name'])}: {e(sc['title'])} <span class={c}>{state}</span></h2>")
        out.append(f"<p>{sc['seconds']:.1f} s</p>")
        if sc["skipped"]:
            out.append(f"<p>Skipped: {e(sc['skipped'])}</p>")
        if sc["error"]:
            out.append(f"<p class=fail>Error: {e(sc['error'])}</p>")
        if not sc["checks"]:
            continue
        out.append("<table><tr><th>Check</th><th>Assertion</th><th>Result</th><th>Evidence</th></tr>")
        for ch in sc["checks"]:
            res = "pass" if ch["passed"] else "FAIL"
            nist = "".join(f"<br><b>{e(n['id'])}</b>: {e(n['text'])}" for n in ch["nist"])
            ev = e(ch["evidence"])
            if ch["differs"]:
                ev += f"<br><span class=fail>{e(ch['differs'])}</span>"
            if ch["pending"]:
                ev += f"<br><i>waits for: {e(ch['pending'])}</i>"
            out.append(f"<tr><td>{e(ch['name'])}</td><td>{e(ch['assertion'])}{nist}</td>"
                       f"<td class={'pass' if ch['passed'] else 'fail'}>{res}</td>"
                       f"<td class=mono>{ev}</td></tr>")
        out.append("</table>")
    out.append("</body></html>\n")
    tmp = path + ".tmp"
    with open(tmp, "w", encoding="utf-8") as f:
        f.write("".join(out))
    os.replace(tmp, path)
