#pragma once
// The GraphQL documents the backend receives, byte for byte: each opens with
// a line feed, its lines are indented by 12 spaces (four more per level) and
// it closes with a line feed and eight spaces. Tests pin their sizes; do not
// reformat them.
#include <string_view>

namespace tandemix::graphql {

inline constexpr std::string_view kDesktopLoginDocument = R"GQL(
            mutation DesktopLogin($email: String!, $password: String!) {
                desktopLogin(desktopLoginInput: {
                    email: $email,
                    password: $password
                }) {
                    jwt
                    user {
                        id
                        email
                        firstName
                        lastName
                        role
                        organization {
                            id
                            name
                        }
                    }
                }
            }
        )GQL";

inline constexpr std::string_view kDesktopGoogleLoginDocument = R"GQL(
            mutation DesktopGoogleLogin($input: DesktopGoogleLoginInput!) {
                desktopGoogleLogin(input: $input) {
                    jwt
                    user {
                        id
                        email
                        firstName
                        lastName
                        role
                        organization {
                            id
                            name
                        }
                    }
                }
            }
        )GQL";

inline constexpr std::string_view kGetGlobalServersDocument = R"GQL(
            query GetGlobalServers {
                globalServers {
                    id
                    name
                    description
                    category
                    status
                    projectId
                    organizationId
                    createdBy
                    createdAt
                    updatedAt
                    npmPackageName
                    npmVersion
                    templateId
                    toolsInfo
                    config
                    useCases
                    tags
                    serverCategory
                    brandFetch
                    tandemixMetadata
                }
            }
        )GQL";

}  // namespace tandemix::graphql
