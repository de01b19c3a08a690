"""GET "{base}/settings/languages": the languages the service offers, as a list of codes.

Answers {"success": true, "data": [the 29 interface languages]} unless the control path
"/__stand-in/languages" sets {"path"?: exact request path, "languages": [codes]}.
"""

from ..router import PathSpecs, json_reply

ALL_LANGUAGES = [
    "zh-CN", "zh-TW", "en", "fr", "de", "it", "es", "pt", "ja", "ko", "vi", "th", "nl", "pl",
    "ar", "id", "sv", "jv", "ms", "fil", "hi", "pa", "ro", "cs", "hu", "el", "he", "bg", "sk",
]


class Languages:
    def __init__(self):
        self.specs = PathSpecs()

    def serve(self, request):
        spec = self.specs.lookup(request.path) or {}
        return json_reply({"success": True, "data": spec.get("languages", ALL_LANGUAGES)})


def register(router, service):
    languages = Languages()
    router.add("/__stand-in/languages", languages.specs.configure, methods=("POST",))
    router.add("/settings/languages", languages.serve)
