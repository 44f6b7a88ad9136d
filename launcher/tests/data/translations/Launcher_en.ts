<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<!-- English test translation: one form text that differs from its source, so
     a test sees which translation is loaded, and the language names. -->
<TS version="2.1" language="en_US">
<context>
    <name>Patcher</name>
    <message>
        <source>Username</source>
        <translation>Account name</translation>
    </message>
    <message>
        <source>English</source>
        <translation>English</translation>
    </message>
    <message>
        <source>German</source>
        <translation>German</translation>
    </message>
</context>
<context>
    <name>QObject</name>
    <message>
        <source>Error</source>
        <translation>Error (en)</translation>
    </message>
</context>
</TS>
